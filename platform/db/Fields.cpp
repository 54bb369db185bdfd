#include "db/Fields.h"

#include "db/DataSet.h"
#include "db/DbVariant.h"
#include "rtl/CharClass.h"
#include "rtl/CodePages.h"
#include "rtl/DateUtils.h"
#include "rtl/StrUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

using namespace dbconsts;

namespace {

struct TypeName {
    TFieldType type;
    const Char* name;
};

const TypeName kTypeNames[] = {
    {ftUnknown, u"Unknown"},       {ftString, u"String"},
    {ftSmallint, u"SmallInt"},     {ftInteger, u"Integer"},
    {ftWord, u"Word"},             {ftBoolean, u"Boolean"},
    {ftFloat, u"Float"},           {ftCurrency, u"Currency"},
    {ftBCD, u"BCD"},               {ftDate, u"Date"},
    {ftTime, u"Time"},             {ftDateTime, u"DateTime"},
    {ftBytes, u"Bytes"},           {ftVarBytes, u"VarBytes"},
    {ftAutoInc, u"AutoInc"},       {ftBlob, u"Blob"},
    {ftMemo, u"Memo"},             {ftGraphic, u"Graphic"},
    {ftFmtMemo, u"FmtMemo"},       {ftParadoxOle, u"ParadoxOle"},
    {ftDBaseOle, u"DBaseOle"},     {ftTypedBinary, u"TypedBinary"},
    {ftCursor, u"Cursor"},         {ftFixedChar, u"FixedChar"},
    {ftWideString, u"WideString"}, {ftLargeint, u"LargeInt"},
    {ftADT, u"ADT"},               {ftArray, u"Array"},
    {ftReference, u"Reference"},   {ftDataSet, u"DataSet"},
    {ftOraBlob, u"OraBlob"},       {ftOraClob, u"OraClob"},
    {ftVariant, u"Variant"},       {ftInterface, u"Interface"},
    {ftIDispatch, u"IDispatch"},   {ftGuid, u"Guid"},
    {ftTimeStamp, u"TimeStamp"},   {ftFMTBcd, u"FMTBcd"},
    {ftFixedWideChar, u"FixedWideChar"}, {ftWideMemo, u"WideMemo"},
    {ftOraTimeStamp, u"OraTimeStamp"},   {ftOraInterval, u"OraInterval"},
    {ftLongWord, u"LongWord"},     {ftShortint, u"ShortInt"},
    {ftByte, u"Byte"},             {ftExtended, u"Extended"},
    {ftConnection, u"Connection"}, {ftParams, u"Params"},
    {ftStream, u"Stream"},         {ftTimeStampOffset, u"TimeStampOffset"},
    {ftObject, u"Object"},         {ftSingle, u"Single"},
};

}  // namespace

String FieldTypeName(TFieldType type)
{
    for (const TypeName& t : kTypeNames)
        if (t.type == type)
            return t.name;
    return u"Unknown";
}

namespace {
// Indexed by the enumeration value, ftUnknown .. ftSingle.
const Char* const kTypeIdents[] = {
    u"ftUnknown",
    u"ftString",
    u"ftSmallint",
    u"ftInteger",
    u"ftWord",
    u"ftBoolean",
    u"ftFloat",
    u"ftCurrency",
    u"ftBCD",
    u"ftDate",
    u"ftTime",
    u"ftDateTime",
    u"ftBytes",
    u"ftVarBytes",
    u"ftAutoInc",
    u"ftBlob",
    u"ftMemo",
    u"ftGraphic",
    u"ftFmtMemo",
    u"ftParadoxOle",
    u"ftDBaseOle",
    u"ftTypedBinary",
    u"ftCursor",
    u"ftFixedChar",
    u"ftWideString",
    u"ftLargeint",
    u"ftADT",
    u"ftArray",
    u"ftReference",
    u"ftDataSet",
    u"ftOraBlob",
    u"ftOraClob",
    u"ftVariant",
    u"ftInterface",
    u"ftIDispatch",
    u"ftGuid",
    u"ftTimeStamp",
    u"ftFMTBcd",
    u"ftFixedWideChar",
    u"ftWideMemo",
    u"ftOraTimeStamp",
    u"ftOraInterval",
    u"ftLongWord",
    u"ftShortint",
    u"ftByte",
    u"ftExtended",
    u"ftConnection",
    u"ftParams",
    u"ftStream",
    u"ftTimeStampOffset",
    u"ftObject",
    u"ftSingle",
};
static_assert(sizeof(kTypeIdents) / sizeof(kTypeIdents[0]) == ftLastPlatformType + 1);
}  // namespace

String FieldTypeIdent(TFieldType type)
{
    if (type < ftUnknown || type > ftLastPlatformType)
        return String();
    return kTypeIdents[type];
}

bool IdentToFieldType(StringView ident, TFieldType& type)
{
    for (int i = 0; i <= ftLastPlatformType; ++i) {
        StringView name = kTypeIdents[i];
        if (name.size() != ident.size())
            continue;
        bool same = true;
        for (std::size_t k = 0; k < name.size() && same; ++k)
            same = CharUpper(name[k]) == CharUpper(ident[k]);
        if (same) {
            type = static_cast<TFieldType>(i);
            return true;
        }
    }
    return false;
}

bool IsBlobFieldType(TFieldType type)
{
    switch (type) {
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftOraBlob:
    case ftOraClob:
    case ftWideMemo:
        return true;
    default:
        return false;
    }
}

TFieldClass DefaultFieldClass(TFieldType type)
{
    switch (type) {
    case ftString:
    case ftFixedChar:
        return FieldClassOf<TStringField>();
    case ftSmallint:
        return FieldClassOf<TSmallintField>();
    case ftInteger:
        return FieldClassOf<TIntegerField>();
    case ftWord:
        return FieldClassOf<TWordField>();
    case ftBoolean:
        return FieldClassOf<TBooleanField>();
    case ftFloat:
        return FieldClassOf<TFloatField>();
    case ftCurrency:
        return FieldClassOf<TCurrencyField>();
    case ftBCD:
        return FieldClassOf<TBCDField>();
    case ftDate:
        return FieldClassOf<TDateField>();
    case ftTime:
        return FieldClassOf<TTimeField>();
    case ftDateTime:
        return FieldClassOf<TDateTimeField>();
    case ftBytes:
        return FieldClassOf<TBytesField>();
    case ftVarBytes:
        return FieldClassOf<TVarBytesField>();
    case ftAutoInc:
        return FieldClassOf<TAutoIncField>();
    case ftBlob:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftOraBlob:
        return FieldClassOf<TBlobField>();
    case ftMemo:
    case ftOraClob:
        return FieldClassOf<TMemoField>();
    case ftGraphic:
        return FieldClassOf<TGraphicField>();
    case ftWideString:
    case ftFixedWideChar:
        return FieldClassOf<TWideStringField>();
    case ftLargeint:
        return FieldClassOf<TLargeintField>();
    case ftADT:
        return FieldClassOf<TADTField>();
    case ftArray:
        return FieldClassOf<TArrayField>();
    case ftReference:
        return FieldClassOf<TReferenceField>();
    case ftDataSet:
        return FieldClassOf<TDataSetField>();
    case ftVariant:
        return FieldClassOf<TVariantField>();
    case ftGuid:
        return FieldClassOf<TGuidField>();
    case ftTimeStamp:
    case ftOraTimeStamp:
        return FieldClassOf<TSQLTimeStampField>();
    case ftFMTBcd:
        return FieldClassOf<TFMTBCDField>();
    case ftWideMemo:
        return FieldClassOf<TWideMemoField>();
    case ftLongWord:
        return FieldClassOf<TLongWordField>();
    case ftShortint:
        return FieldClassOf<TShortintField>();
    case ftByte:
        return FieldClassOf<TByteField>();
    case ftExtended:
        return FieldClassOf<TExtendedField>();
    case ftSingle:
        return FieldClassOf<TSingleField>();
    default:
        return nullptr;
    }
}

// ===========================================================================
// TFieldDef / TFieldDefs

TFieldDef::TFieldDef(TCollection* owner) : TCollectionItem(owner)
{
    if (auto* defs = dynamic_cast<TFieldDefs*>(owner))
        fieldNo_ = defs->GetCount();
}

TFieldDef::TFieldDef(TFieldDefs* owner, const String& name, TFieldType dataType, int size, bool required,
                     int fieldNo)
    : TCollectionItem(owner), name_(name), dataType_(dataType), size_(size), fieldNo_(fieldNo)
{
    if (required)
        attributes_.Include(faRequired);
}

TFieldDef::~TFieldDef() { delete childDefs_; }

void TFieldDef::Assign(const TPersistent* source)
{
    if (auto* s = dynamic_cast<const TFieldDef*>(source)) {
        name_ = s->name_;
        dataType_ = s->dataType_;
        size_ = s->size_;
        precision_ = s->precision_;
        attributes_ = s->attributes_;
        internalCalc_ = s->internalCalc_;
        if (s->HasChildDefs())
            GetChildDefs()->Assign(s->childDefs_);
        else if (childDefs_ != nullptr)
            childDefs_->Clear();
        return;
    }
    TCollectionItem::Assign(source);
}

String TFieldDef::GetDisplayName() const { return name_.empty() ? TCollectionItem::GetDisplayName() : name_; }

void TFieldDef::SetName(const String& value) { name_ = value; }
void TFieldDef::SetDataType(TFieldType value)
{
    dataType_ = value;
    precision_ = 0;
    size_ = 0;
    switch (value) {
    case ftString:
    case ftWideString:
    case ftFixedChar:
    case ftFixedWideChar:
        size_ = 20;
        break;
    case ftGuid:
        size_ = 38;
        break;
    case ftBytes:
    case ftVarBytes:
        size_ = 16;
        break;
    case ftBCD:
        size_ = 4;
        break;
    case ftFMTBcd:
        size_ = 8;
        precision_ = 15;
        break;
    default:
        break;
    }
}
void TFieldDef::SetSize(int value) { size_ = value; }
void TFieldDef::SetPrecision(int value) { precision_ = value; }
void TFieldDef::SetRequired(bool value)
{
    if (value)
        attributes_.Include(faRequired);
    else
        attributes_.Exclude(faRequired);
}
void TFieldDef::SetAttributes(const TFieldAttributes& value) { attributes_ = value; }

TFieldDefs* TFieldDef::GetChildDefs()
{
    if (childDefs_ == nullptr)
        childDefs_ = new TFieldDefs(GetDataSet(), this);
    return childDefs_;
}

bool TFieldDef::HasChildDefs() const { return childDefs_ != nullptr && childDefs_->GetCount() > 0; }

TFieldDefs* TFieldDef::GetFieldDefs() const { return dynamic_cast<TFieldDefs*>(GetCollection()); }

TFieldDef* TFieldDef::GetParentDef() const
{
    TFieldDefs* defs = GetFieldDefs();
    return defs ? defs->GetParentDef() : nullptr;
}

TDataSet* TFieldDef::GetDataSet() const
{
    TFieldDefs* defs = GetFieldDefs();
    return defs ? defs->GetDataSet() : nullptr;
}

TFieldClass TFieldDef::GetFieldClass() const
{
    TDataSet* ds = GetDataSet();
    return ds ? ds->GetFieldClass(this) : DefaultFieldClass(dataType_);
}

TField* TFieldDef::CreateField(TComponent* owner, TObjectField* parentField, const String& fieldName, bool checkType)
{
    TFieldClass cls = GetFieldClass();
    if (cls == nullptr)
        DatabaseErrorFmt(SFieldTypeNotSupported, {name_}, GetDataSet());
    TField* field = cls(owner);
    try {
        if (checkType && field->GetDataType() != dataType_) {
            // Field classes that serve several types take the definition's.
            if (auto* s = dynamic_cast<TStringField*>(field)) {
                if (dataType_ == ftFixedChar || dataType_ == ftFixedWideChar)
                    s->SetFixedChar(true);
            } else if (auto* b = dynamic_cast<TBlobField*>(field)) {
                b->SetBlobType(dataType_);
            }
        }
        switch (dataType_) {
        case ftString:
        case ftFixedChar:
        case ftWideString:
        case ftFixedWideChar:
        case ftBytes:
        case ftVarBytes:
        case ftBCD:
        case ftFMTBcd:
        case ftBlob:
        case ftMemo:
        case ftGraphic:
        case ftFmtMemo:
        case ftWideMemo:
        case ftOraBlob:
        case ftOraClob:
            field->SetSize(size_);
            break;
        default:
            break;
        }
        if (auto* bcd = dynamic_cast<TBCDField*>(field))
            bcd->SetPrecision(precision_);
        else if (auto* fmt = dynamic_cast<TFMTBCDField*>(field))
            fmt->SetPrecision(precision_);
        else if (auto* fl = dynamic_cast<TFloatField*>(field); fl && precision_ > 0)
            fl->SetPrecision(precision_);
        field->SetFieldName(fieldName.empty() ? name_ : fieldName);
        field->SetRequired(GetRequired());
        field->SetReadOnly(attributes_.Contains(faReadonly));
        field->SetFieldNo(fieldNo_);
        if (internalCalc_)
            field->SetFieldKind(fkInternalCalc);
        if (parentField != nullptr)
            field->SetParentField(parentField);
        else
            field->SetDataSet(GetDataSet());
        if (auto* obj = dynamic_cast<TObjectField*>(field); obj && childDefs_ != nullptr) {
            for (int i = 0; i < childDefs_->GetCount(); ++i)
                (*childDefs_)[i]->CreateField(owner, obj);
        }
    } catch (...) {
        field->Free();
        throw;
    }
    return field;
}

TFieldDefs::TFieldDefs(TDataSet* dataSet, TFieldDef* parentDef)
    : TCollection(parentDef ? static_cast<TPersistent*>(parentDef) : static_cast<TPersistent*>(dataSet),
                  CollectionItemClass<TFieldDef>()),
      dataSet_(dataSet), parentDef_(parentDef)
{
}

TFieldDefs::~TFieldDefs() { Clear(); }

TFieldDef* TFieldDefs::AddFieldDef() { return static_cast<TFieldDef*>(TCollection::Add()); }

TFieldDef* TFieldDefs::Add(const String& name, TFieldType dataType, int size, bool required)
{
    if (name.empty())
        DatabaseError(SFieldNameMissing, dataSet_);
    TFieldDef* def = AddFieldDef();
    def->SetName(name);
    def->SetDataType(dataType);
    if (size != 0 || dataType == ftBCD)
        def->SetSize(size);
    def->SetRequired(required);
    def->SetFieldNo(GetCount());
    return def;
}

int TFieldDefs::IndexOf(const String& name) const
{
    for (int i = 0; i < GetCount(); ++i)
        if (SameTextIgnoreCase(GetItem(i)->GetName(), name))
            return i;
    return -1;
}

TFieldDef* TFieldDefs::Find(const String& name) const
{
    int i = IndexOf(name);
    if (i < 0)
        DatabaseErrorFmt(SFieldNotFound, {name}, dataSet_);
    return GetItem(i);
}

void TFieldDefs::Update()
{
    if (!updated_ && dataSet_ != nullptr) {
        dataSet_->InitFieldDefs();
        updated_ = true;
    }
}

void TFieldDefs::Update(TCollectionItem* item) { TCollection::Update(item); }

// ===========================================================================
// TIndexDef / TIndexDefs

TIndexDef::TIndexDef(TCollection* owner) : TCollectionItem(owner) {}

TIndexDef::TIndexDef(TIndexDefs* owner, const String& name, const String& fields, const TIndexOptions& options)
    : TCollectionItem(owner), name_(name), fields_(fields), options_(options)
{
}

void TIndexDef::Assign(const TPersistent* source)
{
    if (auto* s = dynamic_cast<const TIndexDef*>(source)) {
        name_ = s->name_;
        fields_ = s->fields_;
        descFields_ = s->descFields_;
        caseInsFields_ = s->caseInsFields_;
        expression_ = s->expression_;
        source_ = s->source_;
        options_ = s->options_;
        groupingLevel_ = s->groupingLevel_;
        return;
    }
    TCollectionItem::Assign(source);
}

String TIndexDef::GetDisplayName() const { return name_.empty() ? TCollectionItem::GetDisplayName() : name_; }

TIndexDefs::TIndexDefs(TDataSet* dataSet) : TCollection(dataSet, CollectionItemClass<TIndexDef>()), dataSet_(dataSet)
{
}

TIndexDef* TIndexDefs::AddIndexDef() { return static_cast<TIndexDef*>(TCollection::Add()); }

void TIndexDefs::Add(const String& name, const String& fields, const TIndexOptions& options)
{
    if (IndexOf(name) >= 0)
        DatabaseErrorFmt(SDuplicateIndexName, {name}, dataSet_);
    TIndexDef* def = AddIndexDef();
    def->SetName(name);
    def->SetFields(fields);
    def->SetOptions(options);
}

int TIndexDefs::IndexOf(const String& name) const
{
    for (int i = 0; i < GetCount(); ++i)
        if (SameTextIgnoreCase(GetItem(i)->GetName(), name))
            return i;
    return -1;
}

TIndexDef* TIndexDefs::Find(const String& name) const
{
    int i = IndexOf(name);
    if (i < 0)
        DatabaseErrorFmt(SIndexNotFound, {name}, dataSet_);
    return GetItem(i);
}

TIndexDef* TIndexDefs::FindIndexForFields(const String& fields) const
{
    TIndexDef* def = GetIndexForFields(fields, false);
    if (def == nullptr)
        DatabaseErrorFmt(SIndexNotFound, {fields}, dataSet_);
    return def;
}

TIndexDef* TIndexDefs::GetIndexForFields(const String& fields, bool caseInsensitive) const
{
    // An exact field list first, then an index whose leading fields match.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < GetCount(); ++i) {
            TIndexDef* def = GetItem(i);
            if (def->GetOptions().Contains(ixExpression))
                continue;
            if (caseInsensitive != def->GetOptions().Contains(ixCaseInsensitive))
                continue;
            const String& f = def->GetFields();
            if (pass == 0 ? SameTextIgnoreCase(f, fields)
                          : (f.size() > fields.size() && f[fields.size()] == u';' &&
                             SameTextIgnoreCase(StringView(f).substr(0, fields.size()), fields)))
                return def;
        }
    }
    return nullptr;
}

void TIndexDefs::Update() { updated_ = true; }

// ===========================================================================
// TFields

TField* TFields::GetField(int index) const
{
    if (index < 0 || index >= GetCount())
        DatabaseError(SFieldIndexError, dataSet_);
    return list_[static_cast<std::size_t>(index)];
}

TField* TFields::FindField(StringView name) const
{
    // A field of no parent is its own full name: compared in place, as a
    // copy of every name looked past cost an allocation each.
    for (TField* f : list_)
        if (f->GetParentField() == nullptr ? SameTextIgnoreCase(f->GetFieldName(), name)
                                           : SameTextIgnoreCase(f->GetFullName(), name))
            return f;
    for (TField* f : list_)
        if (SameTextIgnoreCase(f->GetFieldName(), name))
            return f;
    return nullptr;
}

TField* TFields::FieldByName(StringView name) const
{
    TField* f = FindField(name);
    if (f == nullptr)
        DatabaseErrorFmt(SFieldNotFound, {String(name)}, dataSet_);
    return f;
}

TField* TFields::FieldByNumber(int fieldNo) const
{
    for (TField* f : list_)
        if (f->GetFieldNo() == fieldNo)
            return f;
    return nullptr;
}

int TFields::IndexOf(const TField* field) const
{
    auto it = std::find(list_.begin(), list_.end(), field);
    return it == list_.end() ? -1 : static_cast<int>(it - list_.begin());
}

void TFields::Add(TField* field)
{
    if (IndexOf(field) < 0)
        list_.push_back(field);
}

void TFields::Remove(TField* field)
{
    auto it = std::find(list_.begin(), list_.end(), field);
    if (it != list_.end())
        list_.erase(it);
}

void TFields::Clear() { list_.clear(); }

std::vector<String> TFields::GetFieldNames() const
{
    std::vector<String> names;
    for (TField* f : list_)
        names.push_back(f->GetFieldName());
    return names;
}

void TFields::SetFieldIndex(TField* field, int value)
{
    int cur = IndexOf(field);
    if (cur < 0)
        return;
    value = std::clamp(value, 0, GetCount() - 1);
    list_.erase(list_.begin() + cur);
    list_.insert(list_.begin() + value, field);
}

// ===========================================================================
// TField

TField::TField(TComponent* owner) : TComponent(owner) {}

TField::~TField()
{
    if (parentField_ != nullptr)
        parentField_->fields_.Remove(this);
    parentField_ = nullptr;
    if (dataSet_ != nullptr) {
        // An open dataset tells its sources that the field list changed,
        // which reaches handlers; nothing may leave a destructor. The field
        // leaves the list before anyone is told.
        try {
            dataSet_->RemoveField(this);
        } catch (...) {
        }
    }
    dataSet_ = nullptr;
}

void TField::CheckDataSet() const
{
    if (dataSet_ == nullptr)
        DatabaseErrorFmt(u"Field '%s' has no dataset", {GetDisplayName()});
}

void TField::CheckInactive() const
{
    if (dataSet_ != nullptr && !IsDestroying())
        dataSet_->CheckInactive();
}

void TField::SetDataSet(TDataSet* value)
{
    if (value == dataSet_)
        return;
    if (dataSet_ != nullptr && dataSet_->GetActive() && !IsDestroying() && !dataSet_->IsDestroying())
        dataSet_->CheckInactive();
    if (value != nullptr && value->GetActive())
        value->CheckInactive();
    if (dataSet_ != nullptr)
        dataSet_->RemoveField(this);
    dataSet_ = value;
    if (dataSet_ != nullptr)
        dataSet_->AddField(this);
}

void TField::SetParentField(TObjectField* value)
{
    if (value == parentField_)
        return;
    if (parentField_ != nullptr)
        parentField_->fields_.Remove(this);
    parentField_ = value;
    if (parentField_ != nullptr) {
        parentField_->fields_.Add(this);
        SetDataSet(parentField_->GetDataSet());
    }
}

void TField::SetFieldName(const String& value)
{
    if (value == fieldName_)
        return;
    if (dataSet_ != nullptr && dataSet_->GetActive() && !value.empty()) {
        TField* other = dataSet_->FindField(value);
        if (other != nullptr && other != this)
            DatabaseErrorFmt(SDuplicateFieldName, {value}, dataSet_);
    }
    fieldName_ = value;
}

String TField::GetFullName() const
{
    if (parentField_ == nullptr)
        return fieldName_;
    return parentField_->GetFullName() + u"." + fieldName_;
}

void TField::SetFieldKind(TFieldKind value)
{
    if (value == fieldKind_)
        return;
    CheckInactive();
    fieldKind_ = value;
}

void TField::SetCalculated(bool value)
{
    if (value)
        SetFieldKind(fkCalculated);
    else if (fieldKind_ == fkCalculated)
        SetFieldKind(fkData);
}

void TField::SetLookup(bool value)
{
    if (value)
        SetFieldKind(fkLookup);
    else if (fieldKind_ == fkLookup)
        SetFieldKind(fkData);
}

String TField::GetClassDesc() const
{
    String name = ClassName();
    if (!name.empty() && name[0] == u'T')
        name.erase(0, 1);
    const StringView suffix = u"Field";
    if (name.size() > suffix.size() && StringView(name).substr(name.size() - suffix.size()) == suffix)
        name.resize(name.size() - suffix.size());
    return u"(" + (IsNull() ? CharLowerStr(name) : CharUpperStr(name)) + u")";
}

void TField::SetSize(int value)
{
    CheckInactive();
    // Sizes become buffer lengths (Size + 1, (Size + 1) * 2, Size + 2):
    // a negative one would turn into a huge allocation.
    if (value < 0)
        DatabaseError(u"Invalid field size", dataSet_);
    size_ = value;
}

void TField::SetReadOnly(bool value) { readOnly_ = value; }

void TField::SetVisible(bool value) { visible_ = value; }

int TField::GetIndex() const { return dataSet_ ? dataSet_->GetFields().IndexOf(this) : -1; }

void TField::SetIndex(int value)
{
    if (dataSet_ != nullptr)
        dataSet_->GetFields().SetFieldIndex(this, value);
}

void TField::SetLookupDataSet(TDataSet* value)
{
    if (lookupDataSet_ == value)
        return;
    if (value != nullptr && value == dataSet_)
        DatabaseErrorFmt(SCircularDataLink, {}, dataSet_);
    if (lookupDataSet_ != nullptr)
        lookupDataSet_->RemoveFreeNotification(this);
    lookupDataSet_ = value;
    if (value != nullptr)
        value->FreeNotification(this);
}

void TField::Notification(TComponent* component, TOperation operation)
{
    TComponent::Notification(component, operation);
    if (operation == opRemove && component == lookupDataSet_)
        lookupDataSet_ = nullptr;
}

const Variant& TField::GetLookupValue() const { return lookupValue_; }
void TField::SetLookupValue(const Variant& value) { lookupValue_ = value; }

void TField::Bind(bool) {}

void TField::Change()
{
    if (OnChange && !UnwindingException())
        OnChange(this);
}

void TField::FocusControl()
{
    if (dataSet_ != nullptr && dataSet_->GetActive()) {
        TField* self = this;
        dataSet_->DataEvent(deFocusControl, reinterpret_cast<NativeInt>(&self));
    }
}

void TField::Validate(const void* buffer)
{
    if (!OnValidate)
        return;
    validateBuffer_ = buffer;
    validating_ = true;
    try {
        OnValidate(this);
    } catch (...) {
        validating_ = false;
        validateBuffer_ = nullptr;
        throw;
    }
    validating_ = false;
    validateBuffer_ = nullptr;
}

bool TField::GetData(void* buffer, bool nativeFormat) const
{
    CheckDataSet();
    if (validating_) {
        if (validateBuffer_ == nullptr)
            return false;
        if (buffer != nullptr) {
            if (nativeFormat)
                std::memcpy(buffer, validateBuffer_, static_cast<std::size_t>(GetDataSize()));
            else
                dataSet_->ConvertFieldBuffer(const_cast<TField*>(this), validateBuffer_, buffer, false);
        }
        return true;
    }
    return dataSet_->GetFieldData(const_cast<TField*>(this), buffer, nativeFormat);
}

void TField::SetData(const void* buffer, bool nativeFormat)
{
    CheckDataSet();
    dataSet_->SetFieldData(this, buffer, nativeFormat);
}

bool TField::GetData(TBytes& buffer, bool nativeFormat) const
{
    return GetData(buffer.empty() ? nullptr : static_cast<void*>(buffer.data()), nativeFormat);
}

void TField::SetData(const TBytes& buffer, bool nativeFormat)
{
    SetData(buffer.empty() ? nullptr : static_cast<const void*>(buffer.data()), nativeFormat);
}

bool TField::GetIsNull() const { return !GetData(static_cast<void*>(nullptr)); }

void TField::Clear() { SetData(static_cast<const void*>(nullptr)); }

bool TField::GetCanModify() const
{
    if (readOnly_ || dataSet_ == nullptr)
        return false;
    if (fieldKind_ == fkData || fieldKind_ == fkInternalCalc)
        return dataSet_->GetState() == dsSetKey ? true : dataSet_->CanModify();
    return true;
}

void TField::Assign(const TPersistent* source)
{
    if (source == nullptr) {
        Clear();
        return;
    }
    if (auto* f = dynamic_cast<const TField*>(source)) {
        if (f->IsNull())
            Clear();
        else
            SetValue(f->GetValue());
        return;
    }
    TComponent::Assign(source);
}

void TField::AssignValue(const Variant& value)
{
    if (dbvar::IsNull(value))
        Clear();
    else
        SetValue(value);
}

void TField::AccessError(const Char* typeName) const
{
    DatabaseErrorFmt(SFieldAccessError, {GetDisplayName(), String(typeName)});
}

void TField::RangeError(const String& value, const String& min, const String& max) const
{
    DatabaseErrorFmt(SFieldRangeError, {value, GetDisplayName(), min, max});
}

String TField::GetText() const
{
    if (OnGetText) {
        String text;
        OnGetText(const_cast<TField*>(this), text, false);
        return text;
    }
    return GetTextImpl(false);
}

String TField::GetDisplayText() const
{
    if (OnGetText) {
        String text;
        OnGetText(const_cast<TField*>(this), text, true);
        return text;
    }
    return GetTextImpl(true);
}

void TField::SetText(const String& value)
{
    if (OnSetText)
        OnSetText(this, value);
    else
        SetTextImpl(value);
}

String TField::GetTextImpl(bool) const { return GetAsStringImpl(); }

Variant TField::GetOldValue() const { return dataSet_ ? dataSet_->GetFieldValueInState(dsOldValue, const_cast<TField*>(this)) : dbvar::Null(); }
Variant TField::GetNewValue() const { return dataSet_ ? dataSet_->GetFieldValueInState(dsNewValue, const_cast<TField*>(this)) : dbvar::Null(); }
Variant TField::GetCurValue() const { return dataSet_ ? dataSet_->GetFieldValueInState(dsCurValue, const_cast<TField*>(this)) : dbvar::Null(); }
void TField::SetNewValue(const Variant& value)
{
    CheckDataSet();
    dataSet_->SetStateFieldValue(dsNewValue, this, value);
}

// Defaults: the conversion a field class does not offer.
String TField::GetAsStringImpl() const { return ClassName(); }
void TField::SetAsStringImpl(const String&) { AccessError(u"String"); }
AnsiString TField::GetAsAnsiStringImpl() const { return StringToAnsi(GetAsStringImpl()); }
void TField::SetAsAnsiStringImpl(const AnsiString& value) { SetAsStringImpl(AnsiToString(value)); }
Integer TField::GetAsIntegerImpl() const { AccessError(u"Integer"); }
void TField::SetAsIntegerImpl(Integer) { AccessError(u"Integer"); }
void TField::SetAsLargeIntImpl(Int64 value)
{
    if (value < std::numeric_limits<Integer>::min() || value > std::numeric_limits<Integer>::max())
        AccessError(u"LargeInt");
    SetAsIntegerImpl(static_cast<Integer>(value));
}
double TField::GetAsFloatImpl() const { AccessError(u"Float"); }
void TField::SetAsFloatImpl(double) { AccessError(u"Float"); }
bool TField::GetAsBooleanImpl() const { AccessError(u"Boolean"); }
void TField::SetAsBooleanImpl(bool) { AccessError(u"Boolean"); }
TDateTime TField::GetAsDateTimeImpl() const { AccessError(u"DateTime"); }
void TField::SetAsDateTimeImpl(TDateTime) { AccessError(u"DateTime"); }
Currency TField::GetAsCurrencyImpl() const { return Currency::FromDouble(GetAsFloatImpl()); }
void TField::SetAsCurrencyImpl(Currency value) { SetAsFloatImpl(value.ToDouble()); }
TBcd TField::GetAsBCDImpl() const { AccessError(u"BCD"); }
void TField::SetAsBCDImpl(const TBcd&) { AccessError(u"BCD"); }
TSQLTimeStamp TField::GetAsSQLTimeStampImpl() const { AccessError(u"SQLTimeStamp"); }
void TField::SetAsSQLTimeStampImpl(const TSQLTimeStamp&) { AccessError(u"SQLTimeStamp"); }
TBytes TField::GetAsBytesImpl() const
{
    TBytes b(static_cast<std::size_t>(GetDataSize()));
    if (b.empty() || !GetData(b))
        return {};
    return b;
}
void TField::SetAsBytesImpl(const TBytes& value)
{
    if (static_cast<int>(value.size()) < GetDataSize())
        DatabaseErrorFmt(SInvalidVarByteArray, {GetDisplayName()});
    SetData(value);
}
Variant TField::GetAsVariantImpl() const { AccessError(u"Variant"); }
void TField::SetAsVariantImpl(const Variant&) { AccessError(u"Variant"); }

// ===========================================================================
// TStringField

TStringField::TStringField(TComponent* owner) : TField(owner)
{
    SetDataType(ftString);
    SetSize(20);
}

bool TStringField::GetValue(AnsiString& value) const
{
    std::vector<char> buf(static_cast<std::size_t>(GetDataSize()) + 1, 0);
    if (!GetData(buf.data())) {
        value.clear();
        return false;
    }
    value.assign(buf.data(), strnlen(buf.data(), static_cast<std::size_t>(GetSize())));
    return true;
}

AnsiString TStringField::GetAsAnsiStringImpl() const
{
    AnsiString s;
    GetValue(s);
    return s;
}

void TStringField::SetAsAnsiStringImpl(const AnsiString& value)
{
    // Room for Size bytes and the terminating zero; longer text is cut.
    std::vector<char> buf(static_cast<std::size_t>(GetDataSize()) + 1, 0);
    std::size_t n = std::min(value.size(), static_cast<std::size_t>(GetSize()));
    std::memcpy(buf.data(), value.data(), n);
    SetData(buf.data());
}

String TStringField::GetAsStringImpl() const { return AnsiToString(GetAsAnsiStringImpl()); }
void TStringField::SetAsStringImpl(const String& value) { SetAsAnsiStringImpl(StringToAnsi(value)); }

Integer TStringField::GetAsIntegerImpl() const
{
    String s = GetAsStringImpl();
    Integer v;
    if (!TryStrToInt(s, v))
        DatabaseErrorFmt(SInvalidIntegerValue, {s});
    return v;
}
Int64 TStringField::GetAsLargeIntImpl() const
{
    String s = GetAsStringImpl();
    Int64 v;
    if (!TryStrToInt64(s, v))
        DatabaseErrorFmt(SInvalidIntegerValue, {s});
    return v;
}
void TStringField::SetAsIntegerImpl(Integer value) { SetAsStringImpl(IntToStr(value)); }
double TStringField::GetAsFloatImpl() const
{
    String s = GetAsStringImpl();
    double v;
    if (!TryStrToFloat(s, v))
        DatabaseErrorFmt(SInvalidFloatValue, {s});
    return v;
}
void TStringField::SetAsFloatImpl(double value) { SetAsStringImpl(FloatToStr(value)); }
bool TStringField::GetAsBooleanImpl() const
{
    String s = GetAsStringImpl();
    if (s.empty())
        return false;
    Char c = CharUpper(s[0]);
    return c == u'T' || c == u'Y';
}
void TStringField::SetAsBooleanImpl(bool value) { SetAsStringImpl(value ? u"T" : u"F"); }
TDateTime TStringField::GetAsDateTimeImpl() const
{
    String s = GetAsStringImpl();
    TDateTime v;
    if (!TryStrToDateTime(s, v))
        DatabaseErrorFmt(SInvalidDateTimeValue, {s});
    return v;
}
void TStringField::SetAsDateTimeImpl(TDateTime value) { SetAsStringImpl(DateTimeToStr(value)); }
Variant TStringField::GetAsVariantImpl() const
{
    AnsiString s;
    if (!GetValue(s))
        return dbvar::Null();
    return dbvar::FromString(AnsiToString(s));
}
void TStringField::SetAsVariantImpl(const Variant& value)
{
    if (dbvar::IsNull(value))
        Clear();
    else
        SetAsStringImpl(dbvar::ToString(value));
}

// ===========================================================================
// TWideStringField

TWideStringField::TWideStringField(TComponent* owner) : TStringField(owner) { SetDataType(ftWideString); }

bool TWideStringField::GetValue(String& value) const
{
    // Most fields are short: their value is read on the stack rather than
    // into a heap block made and freed for every read.
    const std::size_t room = static_cast<std::size_t>(GetSize()) + 2;
    Char local[256];
    std::vector<Char> heap;
    Char* buf = local;
    if (room <= std::size(local)) {
        std::fill_n(local, room, Char(0));
    } else {
        heap.assign(room, 0);
        buf = heap.data();
    }
    if (!GetData(buf)) {
        value.clear();
        return false;
    }
    std::size_t n = 0;
    while (n < static_cast<std::size_t>(GetSize()) && buf[n] != 0)
        ++n;
    value.assign(buf, n);
    return true;
}

String TWideStringField::GetAsStringImpl() const
{
    String s;
    GetValue(s);
    return s;
}

void TWideStringField::SetAsStringImpl(const String& value)
{
    std::vector<Char> buf(static_cast<std::size_t>(GetSize()) + 2, 0);
    std::size_t n = std::min(value.size(), static_cast<std::size_t>(GetSize()));
    std::copy_n(value.begin(), n, buf.begin());
    SetData(buf.data());
}

AnsiString TWideStringField::GetAsAnsiStringImpl() const { return StringToAnsi(GetAsStringImpl()); }
void TWideStringField::SetAsAnsiStringImpl(const AnsiString& value) { SetAsStringImpl(AnsiToString(value)); }

Variant TWideStringField::GetAsVariantImpl() const
{
    String s;
    if (!GetValue(s))
        return dbvar::Null();
    return dbvar::FromString(s);
}

void TWideStringField::SetAsVariantImpl(const Variant& value)
{
    if (dbvar::IsNull(value))
        Clear();
    else
        SetAsStringImpl(dbvar::ToString(value));
}

TGuidField::TGuidField(TComponent* owner) : TStringField(owner)
{
    SetDataType(ftGuid);
    TField::SetSize(38);
}

void TGuidField::SetSize(int value)
{
    if (value != 38)
        DatabaseErrorFmt(u"Invalid field size", {});
    TField::SetSize(value);
}

// ===========================================================================
// Numbers

TNumericField::TNumericField(TComponent* owner) : TField(owner) {}

TIntegerField::TIntegerField(TComponent* owner)
    : TIntegerField(owner, ftInteger, std::numeric_limits<Integer>::min(), std::numeric_limits<Integer>::max())
{
}

TIntegerField::TIntegerField(TComponent* owner, TFieldType type, Int64 lo, Int64 hi)
    : TNumericField(owner), typeMin_(lo), typeMax_(hi)
{
    SetDataType(type);
}

TSmallintField::TSmallintField(TComponent* owner) : TIntegerField(owner, ftSmallint, -32768, 32767) {}
TShortintField::TShortintField(TComponent* owner) : TIntegerField(owner, ftShortint, -128, 127) {}
TByteField::TByteField(TComponent* owner) : TIntegerField(owner, ftByte, 0, 255) {}
TWordField::TWordField(TComponent* owner) : TIntegerField(owner, ftWord, 0, 65535) {}
TLongWordField::TLongWordField(TComponent* owner) : TIntegerField(owner, ftLongWord, 0, 4294967295LL) {}
TAutoIncField::TAutoIncField(TComponent* owner) : TIntegerField(owner)
{
    SetDataType(ftAutoInc);
    SetAutoGenerateValue(arAutoInc);
}
TLargeintField::TLargeintField(TComponent* owner)
    : TIntegerField(owner, ftLargeint, std::numeric_limits<Int64>::min(), std::numeric_limits<Int64>::max())
{
}

bool TIntegerField::GetValue(Int64& value) const
{
    Byte buf[8] = {};
    if (!GetData(buf))
        return false;
    switch (GetDataType()) {
    case ftShortint: value = static_cast<ShortInt>(buf[0]); break;
    case ftByte: value = buf[0]; break;
    case ftSmallint: { SmallInt v; std::memcpy(&v, buf, 2); value = v; break; }
    case ftWord: { Word v; std::memcpy(&v, buf, 2); value = v; break; }
    case ftLongWord: { LongWord v; std::memcpy(&v, buf, 4); value = v; break; }
    case ftLargeint: { Int64 v; std::memcpy(&v, buf, 8); value = v; break; }
    default: { Integer v; std::memcpy(&v, buf, 4); value = v; break; }
    }
    return true;
}

void TIntegerField::CheckRange(Int64 value) const
{
    Int64 lo = typeMin_, hi = typeMax_;
    if (minValue_ != 0 || maxValue_ != 0) {
        lo = std::max(lo, minValue_);
        hi = std::min(hi, maxValue_);
    }
    if (value < lo || value > hi)
        RangeError(IntToStr(value), IntToStr(lo), IntToStr(hi));
}

void TIntegerField::StoreInt(Int64 value)
{
    CheckRange(value);
    Byte buf[8] = {};
    switch (GetDataSize()) {
    case 1: buf[0] = static_cast<Byte>(value); break;
    case 2: { auto v = static_cast<std::uint16_t>(value); std::memcpy(buf, &v, 2); break; }
    case 4: { auto v = static_cast<std::uint32_t>(value); std::memcpy(buf, &v, 4); break; }
    default: std::memcpy(buf, &value, 8); break;
    }
    SetData(buf);
}

String TIntegerField::GetAsStringImpl() const
{
    Int64 v;
    return GetValue(v) ? IntToStr(v) : String();
}

void TIntegerField::SetAsStringImpl(const String& value)
{
    if (value.empty()) {
        Clear();
        return;
    }
    Int64 v;
    if (!TryStrToInt64(value, v))
        DatabaseErrorFmt(SInvalidIntegerValue, {value});
    StoreInt(v);
}

Integer TIntegerField::GetAsIntegerImpl() const
{
    Int64 v = 0;
    GetValue(v);
    if (v < std::numeric_limits<Integer>::min() || v > std::numeric_limits<Integer>::max())
        AccessError(u"Integer");
    return static_cast<Integer>(v);
}

void TIntegerField::SetAsIntegerImpl(Integer value) { StoreInt(value); }

Int64 TIntegerField::GetAsLargeIntImpl() const
{
    Int64 v = 0;
    GetValue(v);
    return v;
}

void TIntegerField::SetAsLargeIntImpl(Int64 value) { StoreInt(value); }

double TIntegerField::GetAsFloatImpl() const { return static_cast<double>(GetAsLargeIntImpl()); }

void TIntegerField::SetAsFloatImpl(double value)
{
    double r = std::round(value);
    if (!(r >= static_cast<double>(typeMin_) && r <= static_cast<double>(typeMax_)))
        RangeError(FloatToStr(value), IntToStr(typeMin_), IntToStr(typeMax_));
    StoreInt(static_cast<Int64>(r));
}

bool TIntegerField::GetAsBooleanImpl() const { return GetAsLargeIntImpl() != 0; }
void TIntegerField::SetAsBooleanImpl(bool value) { StoreInt(value ? 1 : 0); }

Variant TIntegerField::GetAsVariantImpl() const
{
    Int64 v;
    if (!GetValue(v))
        return dbvar::Null();
    bool isUnsigned = GetDataType() == ftByte || GetDataType() == ftWord || GetDataType() == ftLongWord;
    return dbvar::FromInt(v, GetDataSize(), isUnsigned);
}

void TIntegerField::SetAsVariantImpl(const Variant& value)
{
    if (dbvar::IsNull(value))
        Clear();
    else if (dbvar::IsString(value))
        SetAsStringImpl(dbvar::ToString(value));
    else
        StoreInt(dbvar::ToInt64(value));
}

String TIntegerField::GetTextImpl(bool displayText) const
{
    Int64 v;
    if (!GetValue(v))
        return String();
    const String& fmt = displayText || GetEditFormat().empty() ? GetDisplayFormat() : GetEditFormat();
    return fmt.empty() ? IntToStr(v) : FormatFloat(fmt, static_cast<double>(v));
}

// ----- float ---------------------------------------------------------------

TFloatField::TFloatField(TComponent* owner) : TFloatField(owner, ftFloat) {}
TFloatField::TFloatField(TComponent* owner, TFieldType type) : TNumericField(owner) { SetDataType(type); }
TCurrencyField::TCurrencyField(TComponent* owner) : TFloatField(owner, ftCurrency) { SetCurrency(true); }
TExtendedField::TExtendedField(TComponent* owner) : TFloatField(owner, ftExtended) { SetPrecision(15); }
TSingleField::TSingleField(TComponent* owner) : TFloatField(owner, ftSingle) { SetPrecision(7); }

bool TFloatField::ReadNumber(double& value) const { return GetData(&value); }
void TFloatField::WriteNumber(double value) { SetData(&value); }

bool TSingleField::ReadNumber(double& value) const
{
    float f;
    if (!GetData(&f))
        return false;
    value = f;
    return true;
}

void TSingleField::WriteNumber(double value)
{
    float f = static_cast<float>(value);
    SetData(&f);
}

bool TFloatField::GetValue(double& value) const { return ReadNumber(value); }

String TFloatField::GetAsStringImpl() const
{
    double v;
    if (!ReadNumber(v))
        return String();
    return FloatToStrF(v, ffGeneral, precision_, 0);
}

void TFloatField::SetAsStringImpl(const String& value)
{
    if (value.empty()) {
        Clear();
        return;
    }
    double v;
    if (!TryStrToFloat(value, v))
        DatabaseErrorFmt(SInvalidFloatValue, {value});
    SetAsFloatImpl(v);
}

Integer TFloatField::GetAsIntegerImpl() const
{
    double v = GetAsFloatImpl();
    double r = std::round(v);
    if (!(r >= std::numeric_limits<Integer>::min() && r <= std::numeric_limits<Integer>::max()))
        AccessError(u"Integer");
    return static_cast<Integer>(r);
}

Int64 TFloatField::GetAsLargeIntImpl() const
{
    double r = std::round(GetAsFloatImpl());
    if (!(r >= -9.2233720368547758e18 && r < 9.2233720368547758e18))
        AccessError(u"LargeInt");
    return static_cast<Int64>(r);
}

double TFloatField::GetAsFloatImpl() const
{
    double v = 0;
    ReadNumber(v);
    return v;
}

void TFloatField::SetAsFloatImpl(double value)
{
    if ((minValue_ != 0 || maxValue_ != 0) && (value < minValue_ || value > maxValue_))
        RangeError(FloatToStr(value), FloatToStr(minValue_), FloatToStr(maxValue_));
    WriteNumber(value);
}

Currency TFloatField::GetAsCurrencyImpl() const { return Currency::FromDouble(GetAsFloatImpl()); }
void TFloatField::SetAsCurrencyImpl(Currency value) { SetAsFloatImpl(value.ToDouble()); }

Variant TFloatField::GetAsVariantImpl() const
{
    double v;
    if (!ReadNumber(v))
        return dbvar::Null();
    if (GetDataType() == ftSingle)
        return dbvar::FromSingle(static_cast<float>(v));
    return dbvar::FromFloat(v);
}

void TFloatField::SetAsVariantImpl(const Variant& value)
{
    if (dbvar::IsNull(value))
        Clear();
    else if (dbvar::IsString(value))
        SetAsStringImpl(dbvar::ToString(value));
    else
        SetAsFloatImpl(dbvar::ToFloat(value));
}

String TFloatField::GetTextImpl(bool displayText) const
{
    double v;
    if (!ReadNumber(v))
        return String();
    const String& fmt = displayText || GetEditFormat().empty() ? GetDisplayFormat() : GetEditFormat();
    if (!fmt.empty())
        return FormatFloat(fmt, v);
    if (currency_)
        return displayText ? FloatToStrF(v, ffCurrency, precision_, FormatSettings().CurrencyDecimals)
                           : FloatToStrF(v, ffFixed, precision_, FormatSettings().CurrencyDecimals);
    return FloatToStrF(v, ffGeneral, precision_, 0);
}

// ----- BCD -----------------------------------------------------------------

TBCDField::TBCDField(TComponent* owner) : TNumericField(owner)
{
    SetDataType(ftBCD);
    SetSize(4);
}

bool TBCDField::GetValue(Currency& value) const { return GetData(&value, false); }

Currency TBCDField::GetAsCurrencyImpl() const
{
    Currency c{};
    GetValue(c);
    return c;
}

void TBCDField::SetAsCurrencyImpl(Currency value)
{
    if ((minValue_ != Currency{} || maxValue_ != Currency{}) && (value < minValue_ || value > maxValue_))
        RangeError(CurrToStr(value), CurrToStr(minValue_), CurrToStr(maxValue_));
    SetData(&value, false);
}

String TBCDField::GetAsStringImpl() const
{
    Currency c;
    return GetValue(c) ? CurrToStr(c) : String();
}

void TBCDField::SetAsStringImpl(const String& value)
{
    if (value.empty()) {
        Clear();
        return;
    }
    Currency c;
    if (!TryStrToCurr(value, c))
        DatabaseErrorFmt(SInvalidFloatValue, {value});
    SetAsCurrencyImpl(c);
}

Integer TBCDField::GetAsIntegerImpl() const
{
    Int64 v = GetAsCurrencyImpl().Round();
    if (v < std::numeric_limits<Integer>::min() || v > std::numeric_limits<Integer>::max())
        AccessError(u"Integer");
    return static_cast<Integer>(v);
}
Int64 TBCDField::GetAsLargeIntImpl() const { return GetAsCurrencyImpl().Round(); }
void TBCDField::SetAsIntegerImpl(Integer value) { SetAsCurrencyImpl(Currency::FromInt64(value)); }
void TBCDField::SetAsLargeIntImpl(Int64 value) { SetAsCurrencyImpl(Currency::FromInt64(value)); }
double TBCDField::GetAsFloatImpl() const { return GetAsCurrencyImpl().ToDouble(); }
void TBCDField::SetAsFloatImpl(double value) { SetAsCurrencyImpl(Currency::FromDouble(value)); }
TBcd TBCDField::GetAsBCDImpl() const
{
    TBcd b{};
    if (!GetData(&b))
        return NullBcd;
    return b;
}
void TBCDField::SetAsBCDImpl(const TBcd& value)
{
    Currency c;
    if (!BCDToCurr(value, c))
        RangeError(BcdToStr(value), String(), String());
    SetAsCurrencyImpl(c);
}
Variant TBCDField::GetAsVariantImpl() const
{
    Currency c;
    if (!GetValue(c))
        return dbvar::Null();
    return dbvar::FromCurrency(c);
}
void TBCDField::SetAsVariantImpl(const Variant& value)
{
    if (dbvar::IsNull(value))
        Clear();
    else if (dbvar::IsString(value))
        SetAsStringImpl(dbvar::ToString(value));
    else
        SetAsCurrencyImpl(dbvar::ToCurrency(value));
}

TFMTBCDField::TFMTBCDField(TComponent* owner) : TNumericField(owner)
{
    SetDataType(ftFMTBcd);
    SetSize(8);
}

bool TFMTBCDField::GetValue(TBcd& value) const { return GetData(&value); }

TBcd TFMTBCDField::GetAsBCDImpl() const
{
    TBcd b{};
    if (!GetValue(b))
        return NullBcd;
    return b;
}

void TFMTBCDField::SetAsBCDImpl(const TBcd& value)
{
    // Keep the definition's precision and scale; too many digits are an error.
    TBcd out{};
    int precision = precision_ > 0 ? precision_ : 32;
    if (!NormalizeBcd(value, out, static_cast<Word>(precision), static_cast<Word>(GetSize())))
        RangeError(BcdToStr(value), String(), String());
    SetData(&out);
}

String TFMTBCDField::GetAsStringImpl() const
{
    TBcd b{};
    return GetValue(b) ? BcdToStr(b) : String();
}

void TFMTBCDField::SetAsStringImpl(const String& value)
{
    if (value.empty()) {
        Clear();
        return;
    }
    TBcd b{};
    if (!TryStrToBcd(value, b))
        DatabaseErrorFmt(SInvalidBcdValue, {value});
    SetAsBCDImpl(b);
}

Integer TFMTBCDField::GetAsIntegerImpl() const { return BcdToInteger(GetAsBCDImpl()); }
Int64 TFMTBCDField::GetAsLargeIntImpl() const { return BcdToInt64(GetAsBCDImpl()); }
void TFMTBCDField::SetAsIntegerImpl(Integer value) { SetAsBCDImpl(IntegerToBcd(value)); }
void TFMTBCDField::SetAsLargeIntImpl(Int64 value) { SetAsBCDImpl(IntegerToBcd(value)); }
double TFMTBCDField::GetAsFloatImpl() const { return BcdToDouble(GetAsBCDImpl()); }
void TFMTBCDField::SetAsFloatImpl(double value) { SetAsBCDImpl(DoubleToBcd(value)); }
Currency TFMTBCDField::GetAsCurrencyImpl() const
{
    Currency c{};
    if (!BCDToCurr(GetAsBCDImpl(), c))
        AccessError(u"Currency");
    return c;
}
void TFMTBCDField::SetAsCurrencyImpl(Currency value)
{
    TBcd b{};
    CurrToBCD(value, b);
    SetAsBCDImpl(b);
}
Variant TFMTBCDField::GetAsVariantImpl() const
{
    TBcd b{};
    if (!GetValue(b))
        return dbvar::Null();
    return dbvar::FromBcd(b);
}
void TFMTBCDField::SetAsVariantImpl(const Variant& value)
{
    if (dbvar::IsNull(value))
        Clear();
    else
        SetAsBCDImpl(dbvar::ToBcd(value));
}

// ----- Boolean -------------------------------------------------------------

TBooleanField::TBooleanField(TComponent* owner) : TField(owner) { SetDataType(ftBoolean); }

void TBooleanField::SetDisplayValues(const String& value)
{
    displayValues_ = value;
    if (value.empty()) {
        trueText_ = u"True";
        falseText_ = u"False";
        return;
    }
    std::size_t p = value.find(u';');
    if (p == String::npos || p == 0)
        DatabaseErrorFmt(u"Invalid format", {});
    trueText_ = value.substr(0, p);
    falseText_ = value.substr(p + 1);
}

bool TBooleanField::GetValue(bool& value) const
{
    Word w = 0;
    if (!GetData(&w))
        return false;
    value = w != 0;
    return true;
}

bool TBooleanField::GetAsBooleanImpl() const
{
    bool b = false;
    GetValue(b);
    return b;
}

void TBooleanField::SetAsBooleanImpl(bool value)
{
    Word w = value ? 0xFFFF : 0;
    SetData(&w);
}

String TBooleanField::GetAsStringImpl() const
{
    bool b;
    if (!GetValue(b))
        return String();
    return b ? trueText_ : falseText_;
}

void TBooleanField::SetAsStringImpl(const String& value)
{
    if (value.empty()) {
        Clear();
        return;
    }
    // Any leading part of either text will do, ignoring case.
    auto matches = [&](const String& text) {
        return value.size() <= text.size() && SameTextIgnoreCase(StringView(text).substr(0, value.size()), value);
    };
    if (matches(trueText_))
        SetAsBooleanImpl(true);
    else if (matches(falseText_))
        SetAsBooleanImpl(false);
    else
        DatabaseErrorFmt(SInvalidBoolValue, {value});
}

Integer TBooleanField::GetAsIntegerImpl() const { return GetAsBooleanImpl() ? 1 : 0; }
void TBooleanField::SetAsIntegerImpl(Integer value) { SetAsBooleanImpl(value != 0); }

Variant TBooleanField::GetAsVariantImpl() const
{
    bool b;
    if (!GetValue(b))
        return dbvar::Null();
    return dbvar::FromBool(b);
}

void TBooleanField::SetAsVariantImpl(const Variant& value)
{
    if (dbvar::IsNull(value))
        Clear();
    else if (dbvar::IsString(value))
        SetAsStringImpl(dbvar::ToString(value));
    else
        SetAsBooleanImpl(dbvar::ToBool(value));
}

// ----- date and time -------------------------------------------------------

TDateTimeField::TDateTimeField(TComponent* owner) : TDateTimeField(owner, ftDateTime) {}
TDateTimeField::TDateTimeField(TComponent* owner, TFieldType type) : TField(owner) { SetDataType(type); }
TDateField::TDateField(TComponent* owner) : TDateTimeField(owner, ftDate) {}
TTimeField::TTimeField(TComponent* owner) : TDateTimeField(owner, ftTime) {}

bool TDateTimeField::GetValue(TDateTime& value) const { return GetData(&value, false); }

TDateTime TDateTimeField::GetAsDateTimeImpl() const
{
    TDateTime v = 0;
    GetValue(v);
    return v;
}

void TDateTimeField::SetAsDateTimeImpl(TDateTime value)
{
    if (GetDataType() == ftDate)
        value = std::trunc(value);
    else if (GetDataType() == ftTime)
        value = TimeOf(value);
    SetData(&value, false);
}

String TDateTimeField::GetAsStringImpl() const { return GetTextImpl(false); }

String TDateTimeField::GetTextImpl(bool displayText) const
{
    TDateTime v;
    if (!GetValue(v))
        return String();
    if (displayText && !displayFormat_.empty())
        return FormatDateTime(displayFormat_, v);
    switch (GetDataType()) {
    case ftDate:
        return DateToStr(v);
    case ftTime:
        return TimeToStr(v);
    default:
        return DateTimeToStr(v);
    }
}

void TDateTimeField::SetAsStringImpl(const String& value)
{
    if (value.empty()) {
        Clear();
        return;
    }
    TDateTime v;
    bool ok = GetDataType() == ftDate   ? TryStrToDate(value, v)
              : GetDataType() == ftTime ? TryStrToTime(value, v)
                                        : TryStrToDateTime(value, v);
    if (!ok)
        DatabaseErrorFmt(SInvalidDateTimeValue, {value});
    SetAsDateTimeImpl(v);
}

TSQLTimeStamp TDateTimeField::GetAsSQLTimeStampImpl() const { return DateTimeToSQLTimeStamp(GetAsDateTimeImpl()); }
void TDateTimeField::SetAsSQLTimeStampImpl(const TSQLTimeStamp& value)
{
    SetAsDateTimeImpl(SQLTimeStampToDateTime(value));
}

Variant TDateTimeField::GetAsVariantImpl() const
{
    TDateTime v;
    if (!GetValue(v))
        return dbvar::Null();
    return dbvar::FromDateTime(v);
}

void TDateTimeField::SetAsVariantImpl(const Variant& value)
{
    if (dbvar::IsNull(value))
        Clear();
    else if (dbvar::IsString(value))
        SetAsStringImpl(dbvar::ToString(value));
    else
        SetAsDateTimeImpl(dbvar::ToDateTime(value));
}

TSQLTimeStampField::TSQLTimeStampField(TComponent* owner) : TField(owner) { SetDataType(ftTimeStamp); }

bool TSQLTimeStampField::GetValue(TSQLTimeStamp& value) const { return GetData(&value); }

TSQLTimeStamp TSQLTimeStampField::GetAsSQLTimeStampImpl() const
{
    TSQLTimeStamp ts{};
    GetValue(ts);
    return ts;
}

void TSQLTimeStampField::SetAsSQLTimeStampImpl(const TSQLTimeStamp& value)
{
    CheckSqlTimeStamp(value);
    SetData(&value);
}

TDateTime TSQLTimeStampField::GetAsDateTimeImpl() const
{
    TSQLTimeStamp ts{};
    if (!GetValue(ts))
        return 0;
    return SQLTimeStampToDateTime(ts);
}

void TSQLTimeStampField::SetAsDateTimeImpl(TDateTime value) { SetAsSQLTimeStampImpl(DateTimeToSQLTimeStamp(value)); }

String TSQLTimeStampField::GetAsStringImpl() const
{
    TSQLTimeStamp ts{};
    if (!GetValue(ts))
        return String();
    return SQLTimeStampToStr(displayFormat_, ts);
}

void TSQLTimeStampField::SetAsStringImpl(const String& value)
{
    if (value.empty()) {
        Clear();
        return;
    }
    TSQLTimeStamp ts{};
    if (!TryStrToSQLTimeStamp(value, ts))
        DatabaseErrorFmt(SInvalidDateTimeValue, {value});
    SetAsSQLTimeStampImpl(ts);
}

Variant TSQLTimeStampField::GetAsVariantImpl() const
{
    TSQLTimeStamp ts{};
    if (!GetValue(ts))
        return dbvar::Null();
    return dbvar::FromSQLTimeStamp(ts);
}

void TSQLTimeStampField::SetAsVariantImpl(const Variant& value)
{
    if (dbvar::IsNull(value))
        Clear();
    else
        SetAsSQLTimeStampImpl(dbvar::ToSQLTimeStamp(value));
}

// ----- binary --------------------------------------------------------------

TBinaryField::TBinaryField(TComponent* owner) : TField(owner) {}

String TBinaryField::GetAsStringImpl() const { return AnsiToString(GetAsAnsiStringImpl()); }
void TBinaryField::SetAsStringImpl(const String& value) { SetAsAnsiStringImpl(StringToAnsi(value)); }
AnsiString TBinaryField::GetAsAnsiStringImpl() const
{
    TBytes b = GetAsBytesImpl();
    return AnsiString(b.begin(), b.end());
}
void TBinaryField::SetAsAnsiStringImpl(const AnsiString& value) { SetAsBytesImpl(TBytes(value.begin(), value.end())); }
Variant TBinaryField::GetAsVariantImpl() const
{
    if (IsNull())
        return dbvar::Null();
    return dbvar::FromBytes(GetAsBytesImpl());
}
void TBinaryField::SetAsVariantImpl(const Variant& value)
{
    if (dbvar::IsNull(value))
        Clear();
    else
        SetAsBytesImpl(dbvar::ToBytes(value));
}
String TBinaryField::GetTextImpl(bool) const { return GetClassDesc(); }

TBytesField::TBytesField(TComponent* owner) : TBinaryField(owner)
{
    SetDataType(ftBytes);
    SetSize(16);
}

TBytes TBytesField::GetAsBytesImpl() const
{
    TBytes b(static_cast<std::size_t>(GetDataSize()));
    if (b.empty() || !GetData(b))
        return {};
    return b;
}

void TBytesField::SetAsBytesImpl(const TBytes& value)
{
    // Fixed length: shorter values are padded with zeros, longer ones cut.
    TBytes b(static_cast<std::size_t>(GetDataSize()), 0);
    std::copy_n(value.begin(), std::min(value.size(), b.size()), b.begin());
    SetData(b);
}

TVarBytesField::TVarBytesField(TComponent* owner) : TBytesField(owner) { SetDataType(ftVarBytes); }

TBytes TVarBytesField::GetAsBytesImpl() const
{
    TBytes b(static_cast<std::size_t>(GetDataSize()));
    if (!GetData(b))
        return {};
    Word len;
    std::memcpy(&len, b.data(), 2);
    // Compared as sizes: a declared size above 65535 must not wrap.
    std::size_t n = std::min<std::size_t>(len, static_cast<std::size_t>(GetSize()));
    return TBytes(b.begin() + 2, b.begin() + 2 + static_cast<std::ptrdiff_t>(n));
}

void TVarBytesField::SetAsBytesImpl(const TBytes& value)
{
    // The stored length is a Word: longer data cannot be represented.
    if (value.size() > static_cast<std::size_t>(GetSize()) || value.size() > 0xFFFF)
        DatabaseErrorFmt(SInvalidVarByteArray, {GetDisplayName()});
    TBytes b(static_cast<std::size_t>(GetDataSize()), 0);
    Word len = static_cast<Word>(value.size());
    std::memcpy(b.data(), &len, 2);
    std::copy(value.begin(), value.end(), b.begin() + 2);
    SetData(b);
}

// ----- blobs ---------------------------------------------------------------

TBlobField::TBlobField(TComponent* owner) : TField(owner) { SetDataType(ftBlob); }
TMemoField::TMemoField(TComponent* owner) : TBlobField(owner) { SetDataType(ftMemo); }
TWideMemoField::TWideMemoField(TComponent* owner) : TBlobField(owner) { SetDataType(ftWideMemo); }
TGraphicField::TGraphicField(TComponent* owner) : TBlobField(owner) { SetDataType(ftGraphic); }

void TBlobField::SetBlobType(TFieldType value)
{
    if (IsBlobFieldType(value))
        SetDataType(value);
}

TBytes TBlobField::ReadAll() const
{
    CheckDataSet();
    std::unique_ptr<TStream> s(GetDataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead));
    TBytes data;
    if (!s)
        return data;
    Int64 size = s->GetSize();
    data.resize(static_cast<std::size_t>(size));
    s->Seek(0, soBeginning);
    if (size > 0)
        s->ReadBuffer(data.data(), static_cast<Integer>(size));
    return data;
}

void TBlobField::WriteAll(const TBytes& data)
{
    CheckDataSet();
    std::unique_ptr<TStream> s(GetDataSet()->CreateBlobStream(this, bmWrite));
    if (!s)
        AccessError(u"Blob");
    if (!data.empty())
        s->WriteBuffer(data.data(), static_cast<Integer>(data.size()));
}

int TBlobField::GetBlobSize() const
{
    CheckDataSet();
    std::unique_ptr<TStream> s(GetDataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead));
    return s ? static_cast<int>(s->GetSize()) : 0;
}

bool TBlobField::GetIsNull() const
{
    // A blob changed in this edit answers by its content.
    if (GetModified())
        return GetBlobSize() == 0;
    return TField::GetIsNull();
}

void TBlobField::Clear() { WriteAll({}); }

TBytes TBlobField::GetAsBytesImpl() const { return ReadAll(); }
void TBlobField::SetAsBytesImpl(const TBytes& value) { WriteAll(value); }
AnsiString TBlobField::GetAsAnsiStringImpl() const
{
    TBytes b = ReadAll();
    return AnsiString(b.begin(), b.end());
}
void TBlobField::SetAsAnsiStringImpl(const AnsiString& value) { WriteAll(TBytes(value.begin(), value.end())); }
String TBlobField::GetAsStringImpl() const { return AnsiToString(GetAsAnsiStringImpl()); }
void TBlobField::SetAsStringImpl(const String& value) { SetAsAnsiStringImpl(StringToAnsi(value)); }
Variant TBlobField::GetAsVariantImpl() const
{
    if (IsNull())
        return dbvar::Null();
    return dbvar::FromBytes(ReadAll());
}
void TBlobField::SetAsVariantImpl(const Variant& value)
{
    if (dbvar::IsNull(value))
        Clear();
    else if (dbvar::IsByteArray(value))
        WriteAll(dbvar::ToBytes(value));
    else
        SetAsStringImpl(dbvar::ToString(value));
}
String TBlobField::GetTextImpl(bool) const { return GetClassDesc(); }

String TMemoField::GetTextImpl(bool displayText) const
{
    return displayText ? TBlobField::GetTextImpl(true) : GetAsStringImpl();
}

Variant TMemoField::GetAsVariantImpl() const
{
    if (IsNull())
        return dbvar::Null();
    return dbvar::FromString(GetAsStringImpl());
}

String TWideMemoField::GetAsStringImpl() const
{
    TBytes b = ReadAll();
    String s(b.size() / 2, u'\0');
    if (!s.empty())
        std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

void TWideMemoField::SetAsStringImpl(const String& value)
{
    TBytes b(value.size() * 2);
    if (!b.empty())
        std::memcpy(b.data(), value.data(), b.size());
    WriteAll(b);
}

AnsiString TWideMemoField::GetAsAnsiStringImpl() const { return StringToAnsi(GetAsStringImpl()); }
void TWideMemoField::SetAsAnsiStringImpl(const AnsiString& value) { SetAsStringImpl(AnsiToString(value)); }
Variant TWideMemoField::GetAsVariantImpl() const
{
    if (IsNull())
        return dbvar::Null();
    return dbvar::FromString(GetAsStringImpl());
}
void TWideMemoField::SetAsVariantImpl(const Variant& value)
{
    if (dbvar::IsNull(value))
        Clear();
    else
        SetAsStringImpl(dbvar::ToString(value));
}
String TWideMemoField::GetTextImpl(bool displayText) const
{
    return displayText ? TBlobField::GetTextImpl(true) : GetAsStringImpl();
}

// ----- variant -------------------------------------------------------------

TVariantField::TVariantField(TComponent* owner) : TField(owner) { SetDataType(ftVariant); }

Variant TVariantField::GetAsVariantImpl() const
{
    Variant v;
    if (!GetData(&v))
        return dbvar::Null();
    return v;
}

void TVariantField::SetAsVariantImpl(const Variant& value)
{
    Variant v = value;
    SetData(&v);
}

String TVariantField::GetAsStringImpl() const
{
    Variant v = GetAsVariantImpl();
    return dbvar::IsNull(v) ? String() : dbvar::ToString(v);
}
void TVariantField::SetAsStringImpl(const String& value) { SetAsVariantImpl(dbvar::FromString(value)); }
Integer TVariantField::GetAsIntegerImpl() const { return static_cast<Integer>(dbvar::ToInt64(GetAsVariantImpl())); }
void TVariantField::SetAsIntegerImpl(Integer value) { SetAsVariantImpl(dbvar::FromInt(value, 4, false)); }
Int64 TVariantField::GetAsLargeIntImpl() const { return dbvar::ToInt64(GetAsVariantImpl()); }
void TVariantField::SetAsLargeIntImpl(Int64 value) { SetAsVariantImpl(dbvar::FromInt(value, 8, false)); }
double TVariantField::GetAsFloatImpl() const { return dbvar::ToFloat(GetAsVariantImpl()); }
void TVariantField::SetAsFloatImpl(double value) { SetAsVariantImpl(dbvar::FromFloat(value)); }
bool TVariantField::GetAsBooleanImpl() const { return dbvar::ToBool(GetAsVariantImpl()); }
void TVariantField::SetAsBooleanImpl(bool value) { SetAsVariantImpl(dbvar::FromBool(value)); }
TDateTime TVariantField::GetAsDateTimeImpl() const { return dbvar::ToDateTime(GetAsVariantImpl()); }
void TVariantField::SetAsDateTimeImpl(TDateTime value) { SetAsVariantImpl(dbvar::FromDateTime(value)); }

// ----- object fields -------------------------------------------------------

TObjectField::TObjectField(TComponent* owner) : TField(owner), fields_(nullptr) {}

TObjectField::~TObjectField()
{
    while (fields_.GetCount() > 0)
        fields_[fields_.GetCount() - 1]->SetParentField(nullptr);
}

void TObjectField::SetDataSet(TDataSet* value)
{
    TField::SetDataSet(value);
    // Children follow their object into (or out of) the dataset.
    std::vector<TField*> children(fields_.begin(), fields_.end());
    for (TField* f : children)
        f->SetDataSet(value);
}

String TObjectField::GetAsStringImpl() const { return u"(" + FieldTypeName(GetDataType()) + u")"; }

Variant TObjectField::GetAsVariantImpl() const
{
    std::vector<Variant> values;
    for (TField* f : fields_)
        values.push_back(f->GetValue());
    return dbvar::ArrayOf(values);
}

void TObjectField::SetAsVariantImpl(const Variant& value)
{
    if (dbvar::IsNull(value)) {
        for (TField* f : fields_)
            f->Clear();
        return;
    }
    int n = std::min(dbvar::ArrayCount(value), fields_.GetCount());
    for (int i = 0; i < n; ++i)
        fields_[i]->SetValue(dbvar::ArrayItem(value, i));
}

TADTField::TADTField(TComponent* owner) : TObjectField(owner) { SetDataType(ftADT); }
TArrayField::TArrayField(TComponent* owner) : TObjectField(owner) { SetDataType(ftArray); }
TReferenceField::TReferenceField(TComponent* owner) : TObjectField(owner) { SetDataType(ftReference); }
TDataSetField::TDataSetField(TComponent* owner) : TObjectField(owner) { SetDataType(ftDataSet); }
