// Field objects, field and index definitions of the dataset framework.
//
// A field object does not hold a value: it reads and writes the value of the
// dataset's current record through the dataset (TDataSet::GetFieldData /
// SetFieldData), so the same object serves every record.
//
// Field data formats exchanged with the dataset ("native" formats, the form a
// dataset keeps in its record buffers):
//   string, fixed char, GUID    ANSI bytes, zero-terminated; Size + 1 bytes
//   wide string, fixed wide     UTF-16 units, zero-terminated; (Size + 1) * 2
//   shortint / byte             1 byte
//   smallint / word / Boolean   2 bytes (Boolean: 0 or 0xFFFF)
//   integer / auto-inc / long word  4 bytes
//   large integer               8 bytes
//   single                      4 bytes
//   float / currency / extended 8-byte double
//   BCD                         TBcd (34 bytes); its non-native form is the
//                               Currency value (8 bytes)
//   FMTBcd                      TBcd (34 bytes)
//   date                        4-byte day number (0001-01-01 is day 1)
//   time                        4-byte milliseconds since midnight
//   date-time                   8-byte double: milliseconds since 0001-01-01
//                               (non-native form of date, time and date-time
//                               is the TDateTime double)
//   SQL time stamp              TSQLTimeStamp (16 bytes)
//   bytes                       Size bytes
//   var-bytes                   2-byte length, then up to Size bytes
//   variant                     the buffer is a constructed Variant object
//   blob, memo, ADT, array, dataset  no record data (DataSize 0); blobs are
//                               reached through TDataSet::CreateBlobStream
#pragma once

#include "classes/Collection.h"
#include "classes/Component.h"
#include "rtl/Bcd.h"
#include "rtl/Currency.h"
#include "rtl/SetOf.h"
#include "rtl/SqlTimeStamp.h"
#include "rtl/Variant.h"

#include <functional>
#include <vector>

class TDataSet;
class TField;
class TFieldDefs;
class TObjectField;

// The classic field type numbering; providers use values above ftSingle for
// their own types, so the enumeration is open-ended.
enum TFieldType : int {
    ftUnknown,
    ftString,
    ftSmallint,
    ftInteger,
    ftWord,
    ftBoolean,
    ftFloat,
    ftCurrency,
    ftBCD,
    ftDate,
    ftTime,
    ftDateTime,
    ftBytes,
    ftVarBytes,
    ftAutoInc,
    ftBlob,
    ftMemo,
    ftGraphic,
    ftFmtMemo,
    ftParadoxOle,
    ftDBaseOle,
    ftTypedBinary,
    ftCursor,
    ftFixedChar,
    ftWideString,
    ftLargeint,
    ftADT,
    ftArray,
    ftReference,
    ftDataSet,
    ftOraBlob,
    ftOraClob,
    ftVariant,
    ftInterface,
    ftIDispatch,
    ftGuid,
    ftTimeStamp,
    ftFMTBcd,
    ftFixedWideChar,
    ftWideMemo,
    ftOraTimeStamp,
    ftOraInterval,
    ftLongWord,
    ftShortint,
    ftByte,
    ftExtended,
    ftConnection,
    ftParams,
    ftStream,
    ftTimeStampOffset,
    ftObject,
    ftSingle,
};
constexpr int ftLastPlatformType = ftSingle;

// The name of a field type as error texts show it ("String", "Integer", ...).
String FieldTypeName(TFieldType type);
// The identifier of a platform field type in stored forms ("ftString"), and
// back (case-insensitive); false for a name that is no platform type.
String FieldTypeIdent(TFieldType type);
bool IdentToFieldType(StringView ident, TFieldType& type);
bool IsBlobFieldType(TFieldType type);

enum TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };

enum TFieldAttribute { faHiddenCol, faReadonly, faRequired, faLink, faUnNamed, faFixed };
using TFieldAttributes = SetOf<TFieldAttribute>;

enum TProviderFlag { pfInUpdate, pfInWhere, pfInKey, pfHidden, pfRefreshOnInsert, pfRefreshOnUpdate };
using TProviderFlags = SetOf<TProviderFlag>;

enum TAutoRefreshFlag { arNone, arAutoInc, arDefault };

enum TBlobStreamMode { bmRead, bmWrite, bmReadWrite };

using TFieldNotifyEvent = std::function<void(TField* sender)>;
using TFieldGetTextEvent = std::function<void(TField* sender, String& text, bool displayText)>;
using TFieldSetTextEvent = std::function<void(TField* sender, const String& text)>;

// Makes a field object of one class, owned by owner.
using TFieldClass = TField* (*)(TComponent* owner);
template <class T>
TField* NewFieldOf(TComponent* owner)
{
    return new T(owner);
}
template <class T>
constexpr TFieldClass FieldClassOf()
{
    return &NewFieldOf<T>;
}

// ---------------------------------------------------------------------------
// Field definitions

class TFieldDef : public TCollectionItem {
public:
    explicit TFieldDef(TCollection* owner);
    // Convenience constructor used when a dataset builds its definitions.
    TFieldDef(TFieldDefs* owner, const String& name, TFieldType dataType, int size, bool required,
              int fieldNo);
    ~TFieldDef() override;
    String ClassName() const override { return u"TFieldDef"; }

    void Assign(const TPersistent* source) override;
    String GetDisplayName() const override;

    const String& GetName() const { return name_; }
    void SetName(const String& value);
    TFieldType GetDataType() const { return dataType_; }
    void SetDataType(TFieldType value);
    int GetSize() const { return size_; }
    void SetSize(int value);
    int GetPrecision() const { return precision_; }
    void SetPrecision(int value);
    bool GetRequired() const { return attributes_.Contains(faRequired); }
    void SetRequired(bool value);
    const TFieldAttributes& GetAttributes() const { return attributes_; }
    void SetAttributes(const TFieldAttributes& value);
    int GetFieldNo() const { return fieldNo_; }
    void SetFieldNo(int value) { fieldNo_ = value; }
    bool GetInternalCalcField() const { return internalCalc_; }
    void SetInternalCalcField(bool value) { internalCalc_ = value; }

    // The child definitions of an ADT or array definition, made on demand.
    TFieldDefs* GetChildDefs();
    bool HasChildDefs() const;
    TFieldDef* GetParentDef() const;
    TFieldDefs* GetFieldDefs() const;
    TDataSet* GetDataSet() const;

    // The field class that the dataset chooses for this definition.
    TFieldClass GetFieldClass() const;
    // Makes the field object this definition describes (with its children).
    TField* CreateField(TComponent* owner, TObjectField* parentField = nullptr,
                        const String& fieldName = String(), bool checkType = true);

private:
    String name_;
    TFieldType dataType_ = ftUnknown;
    int size_ = 0;
    int precision_ = 0;
    int fieldNo_ = 0;
    bool internalCalc_ = false;
    TFieldAttributes attributes_;
    TFieldDefs* childDefs_ = nullptr;
};

class TFieldDefs : public TCollection {
public:
    // Definitions of a dataset (parentDef nullptr) or the children of a
    // definition.
    explicit TFieldDefs(TDataSet* dataSet, TFieldDef* parentDef = nullptr);
    ~TFieldDefs() override;
    String ClassName() const override { return u"TFieldDefs"; }

    TFieldDef* AddFieldDef();
    TFieldDef* Add(const String& name, TFieldType dataType, int size = 0, bool required = false);
    TFieldDef* Find(const String& name) const;  // EDatabaseError "Field '%s' not found"
    int IndexOf(const String& name) const;      // case-insensitive, -1 when absent
    TFieldDef* GetItem(int index) const { return static_cast<TFieldDef*>(TCollection::GetItem(index)); }
    TFieldDef* operator[](int index) const { return GetItem(index); }

    // Asks the dataset to (re)build the definitions when they are out of date.
    void Update();
    bool GetUpdated() const { return updated_; }
    void SetUpdated(bool value) { updated_ = value; }
    bool GetHiddenFields() const { return hiddenFields_; }
    void SetHiddenFields(bool value) { hiddenFields_ = value; }

    TDataSet* GetDataSet() const { return dataSet_; }
    TFieldDef* GetParentDef() const { return parentDef_; }

protected:
    void Update(TCollectionItem* item) override;

private:
    TDataSet* dataSet_;
    TFieldDef* parentDef_;
    bool updated_ = false;
    bool hiddenFields_ = false;
};

// ---------------------------------------------------------------------------
// Index definitions

enum TIndexOption { ixPrimary, ixUnique, ixDescending, ixCaseInsensitive, ixExpression, ixNonMaintained };
using TIndexOptions = SetOf<TIndexOption>;

class TIndexDefs;

class TIndexDef : public TCollectionItem {
public:
    explicit TIndexDef(TCollection* owner);
    TIndexDef(TIndexDefs* owner, const String& name, const String& fields, const TIndexOptions& options);
    String ClassName() const override { return u"TIndexDef"; }

    void Assign(const TPersistent* source) override;
    String GetDisplayName() const override;

    const String& GetName() const { return name_; }
    void SetName(const String& value) { name_ = value; }
    const String& GetFields() const { return fields_; }
    void SetFields(const String& value) { fields_ = value; }
    const String& GetDescFields() const { return descFields_; }
    void SetDescFields(const String& value) { descFields_ = value; }
    const String& GetCaseInsFields() const { return caseInsFields_; }
    void SetCaseInsFields(const String& value) { caseInsFields_ = value; }
    const TIndexOptions& GetOptions() const { return options_; }
    void SetOptions(const TIndexOptions& value) { options_ = value; }
    const String& GetExpression() const { return expression_; }
    void SetExpression(const String& value) { expression_ = value; }
    const String& GetSource() const { return source_; }
    void SetSource(const String& value) { source_ = value; }
    int GetGroupingLevel() const { return groupingLevel_; }
    void SetGroupingLevel(int value) { groupingLevel_ = value; }

private:
    String name_, fields_, descFields_, caseInsFields_, expression_, source_;
    TIndexOptions options_;
    int groupingLevel_ = 0;
};

class TIndexDefs : public TCollection {
public:
    explicit TIndexDefs(TDataSet* dataSet);
    String ClassName() const override { return u"TIndexDefs"; }

    TIndexDef* AddIndexDef();
    // EDatabaseError "Duplicate index name '%s'" for a name already present.
    void Add(const String& name, const String& fields, const TIndexOptions& options);
    TIndexDef* Find(const String& name) const;  // EDatabaseError "Index '%s' not found"
    TIndexDef* FindIndexForFields(const String& fields) const;
    TIndexDef* GetIndexForFields(const String& fields, bool caseInsensitive) const;
    int IndexOf(const String& name) const;
    TIndexDef* GetItem(int index) const { return static_cast<TIndexDef*>(TCollection::GetItem(index)); }
    TIndexDef* operator[](int index) const { return GetItem(index); }
    void Update();
    bool GetUpdated() const { return updated_; }
    void SetUpdated(bool value) { updated_ = value; }
    TDataSet* GetDataSet() const { return dataSet_; }

protected:
    // The collection's change report stays reachable beside Update().
    using TCollection::Update;

private:
    TDataSet* dataSet_;
    bool updated_ = false;
};

// ---------------------------------------------------------------------------
// Field list of a dataset (or of an object field). Does not own the fields.

class TFields {
public:
    explicit TFields(TDataSet* dataSet) : dataSet_(dataSet) {}

    int GetCount() const { return static_cast<int>(list_.size()); }
    TField* GetField(int index) const;  // EDatabaseError "Field index out of range"
    TField* operator[](int index) const { return GetField(index); }
    TField* FindField(StringView name) const;  // case-insensitive
    TField* FieldByName(StringView name) const;  // "Field '%s' not found"
    TField* FieldByNumber(int fieldNo) const;
    int IndexOf(const TField* field) const;
    void Add(TField* field);
    void Remove(TField* field);
    void Clear();
    std::vector<String> GetFieldNames() const;
    TDataSet* GetDataSet() const { return dataSet_; }
    void SetFieldIndex(TField* field, int value);
    auto begin() const { return list_.begin(); }
    auto end() const { return list_.end(); }

private:
    TDataSet* dataSet_;
    std::vector<TField*> list_;
};

// ---------------------------------------------------------------------------
// Fields

class TField : public TComponent {
public:
    explicit TField(TComponent* owner);
    ~TField() override;
    String ClassName() const override { return u"TField"; }

    void Assign(const TPersistent* source) override;
    void AssignValue(const Variant& value);

    // Value access. A type the field cannot give raises EDatabaseError
    // "Cannot access field '%s' as type %s".
    String GetAsString() const { return GetAsStringImpl(); }
    void SetAsString(const String& value) { SetAsStringImpl(value); }
    String GetAsWideString() const { return GetAsWideStringImpl(); }
    void SetAsWideString(const String& value) { SetAsWideStringImpl(value); }
    AnsiString GetAsAnsiString() const { return GetAsAnsiStringImpl(); }
    void SetAsAnsiString(const AnsiString& value) { SetAsAnsiStringImpl(value); }
    Integer GetAsInteger() const { return GetAsIntegerImpl(); }
    void SetAsInteger(Integer value) { SetAsIntegerImpl(value); }
    Int64 GetAsLargeInt() const { return GetAsLargeIntImpl(); }
    void SetAsLargeInt(Int64 value) { SetAsLargeIntImpl(value); }
    double GetAsFloat() const { return GetAsFloatImpl(); }
    void SetAsFloat(double value) { SetAsFloatImpl(value); }
    float GetAsSingle() const { return static_cast<float>(GetAsFloatImpl()); }
    void SetAsSingle(float value) { SetAsFloatImpl(value); }
    bool GetAsBoolean() const { return GetAsBooleanImpl(); }
    void SetAsBoolean(bool value) { SetAsBooleanImpl(value); }
    TDateTime GetAsDateTime() const { return GetAsDateTimeImpl(); }
    void SetAsDateTime(TDateTime value) { SetAsDateTimeImpl(value); }
    Currency GetAsCurrency() const { return GetAsCurrencyImpl(); }
    void SetAsCurrency(Currency value) { SetAsCurrencyImpl(value); }
    TBcd GetAsBCD() const { return GetAsBCDImpl(); }
    void SetAsBCD(const TBcd& value) { SetAsBCDImpl(value); }
    TSQLTimeStamp GetAsSQLTimeStamp() const { return GetAsSQLTimeStampImpl(); }
    void SetAsSQLTimeStamp(const TSQLTimeStamp& value) { SetAsSQLTimeStampImpl(value); }
    TBytes GetAsBytes() const { return GetAsBytesImpl(); }
    void SetAsBytes(const TBytes& value) { SetAsBytesImpl(value); }
    Variant GetAsVariant() const { return GetAsVariantImpl(); }
    void SetAsVariant(const Variant& value) { SetAsVariantImpl(value); }
    Variant GetValue() const { return GetAsVariantImpl(); }
    void SetValue(const Variant& value) { SetAsVariantImpl(value); }
    // Text for editing (OnGetText with displayText false) and display.
    String GetText() const;
    void SetText(const String& value);
    String GetDisplayText() const;

    Variant GetOldValue() const;
    Variant GetNewValue() const;
    void SetNewValue(const Variant& value);
    Variant GetCurValue() const;

    virtual bool GetIsNull() const;
    bool IsNull() const { return GetIsNull(); }
    virtual void Clear();
    virtual bool IsBlob() const { return false; }
    virtual bool GetCanModify() const;
    bool CanModify() const { return GetCanModify(); }
    void FocusControl();
    // Checks a new value (raw data in the field's native format, or nullptr
    // for null) through OnValidate before the dataset stores it; while the
    // handler runs the field reads that value.
    virtual void Validate(const void* buffer);

    // Raw data exchange with the dataset's current record.
    bool GetData(void* buffer, bool nativeFormat = true) const;
    void SetData(const void* buffer, bool nativeFormat = true);
    bool GetData(TBytes& buffer, bool nativeFormat = true) const;
    void SetData(const TBytes& buffer, bool nativeFormat = true);

    TDataSet* GetDataSet() const { return dataSet_; }
    virtual void SetDataSet(TDataSet* value);
    const String& GetFieldName() const { return fieldName_; }
    void SetFieldName(const String& value);
    // The name including parent object fields ("Parent.Child").
    String GetFullName() const;
    int GetFieldNo() const { return fieldNo_; }
    void SetFieldNo(int value) { fieldNo_ = value; }
    TFieldKind GetFieldKind() const { return fieldKind_; }
    virtual void SetFieldKind(TFieldKind value);
    bool GetCalculated() const { return fieldKind_ == fkCalculated; }
    void SetCalculated(bool value);
    bool GetLookup() const { return fieldKind_ == fkLookup; }
    void SetLookup(bool value);
    TFieldType GetDataType() const { return dataType_; }
    // Bytes of the field's native data in a record buffer.
    virtual int GetDataSize() const { return 0; }
    int GetSize() const { return size_; }
    virtual void SetSize(int value);
    bool GetRequired() const { return required_; }
    void SetRequired(bool value) { required_ = value; }
    bool GetReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value);
    bool GetVisible() const { return visible_; }
    void SetVisible(bool value);
    int GetIndex() const;
    void SetIndex(int value);
    int GetOffset() const { return offset_; }
    void SetOffset(int value) { offset_ = value; }
    String GetDisplayLabel() const { return displayLabel_.empty() ? fieldName_ : displayLabel_; }
    void SetDisplayLabel(const String& value) { displayLabel_ = value; }
    String GetDisplayName() const { return GetDisplayLabel(); }
    int GetDisplayWidth() const { return displayWidth_ ? displayWidth_ : GetDefaultWidth(); }
    void SetDisplayWidth(int value) { displayWidth_ = value; }
    const String& GetEditMask() const { return editMask_; }
    void SetEditMask(const String& value) { editMask_ = value; }
    const String& GetDefaultExpression() const { return defaultExpression_; }
    void SetDefaultExpression(const String& value) { defaultExpression_ = value; }
    const String& GetOrigin() const { return origin_; }
    void SetOrigin(const String& value) { origin_ = value; }
    const String& GetConstraintErrorMessage() const { return constraintErrorMessage_; }
    void SetConstraintErrorMessage(const String& value) { constraintErrorMessage_ = value; }
    const String& GetCustomConstraint() const { return customConstraint_; }
    void SetCustomConstraint(const String& value) { customConstraint_ = value; }
    const TProviderFlags& GetProviderFlags() const { return providerFlags_; }
    void SetProviderFlags(const TProviderFlags& value) { providerFlags_ = value; }
    TAutoRefreshFlag GetAutoGenerateValue() const { return autoGenerateValue_; }
    void SetAutoGenerateValue(TAutoRefreshFlag value) { autoGenerateValue_ = value; }
    bool GetModified() const { return modified_; }
    void SetModified(bool value) { modified_ = value; }
    bool GetHasConstraints() const { return !customConstraint_.empty(); }
    bool GetIsIndexField() const { return isIndexField_; }
    void SetIsIndexField(bool value) { isIndexField_ = value; }

    // Lookup fields: the value of LookupResultField in the LookupDataSet
    // record whose LookupKeyFields equal this dataset's KeyFields.
    TDataSet* GetLookupDataSet() const { return lookupDataSet_; }
    void SetLookupDataSet(TDataSet* value);
    const String& GetKeyFields() const { return keyFields_; }
    void SetKeyFields(const String& value) { keyFields_ = value; }
    const String& GetLookupKeyFields() const { return lookupKeyFields_; }
    void SetLookupKeyFields(const String& value) { lookupKeyFields_ = value; }
    const String& GetLookupResultField() const { return lookupResultField_; }
    void SetLookupResultField(const String& value) { lookupResultField_ = value; }

    TObjectField* GetParentField() const { return parentField_; }
    virtual void SetParentField(TObjectField* value);

    TFieldNotifyEvent OnChange;
    TFieldNotifyEvent OnValidate;
    TFieldGetTextEvent OnGetText;
    TFieldSetTextEvent OnSetText;

    // Called by the dataset after the field's value changed: fires OnChange.
    virtual void Change();
    // Called by the dataset when it binds or unbinds its fields.
    virtual void Bind(bool binding);
    void Notification(TComponent* component, TOperation operation) override;

    // The value a lookup field keeps while the lookup dataset is not open.
    const Variant& GetLookupValue() const;

protected:
    virtual String GetAsStringImpl() const;
    virtual void SetAsStringImpl(const String& value);
    virtual String GetAsWideStringImpl() const { return GetAsStringImpl(); }
    virtual void SetAsWideStringImpl(const String& value) { SetAsStringImpl(value); }
    virtual AnsiString GetAsAnsiStringImpl() const;
    virtual void SetAsAnsiStringImpl(const AnsiString& value);
    virtual Integer GetAsIntegerImpl() const;
    virtual void SetAsIntegerImpl(Integer value);
    virtual Int64 GetAsLargeIntImpl() const { return GetAsIntegerImpl(); }
    virtual void SetAsLargeIntImpl(Int64 value);
    virtual double GetAsFloatImpl() const;
    virtual void SetAsFloatImpl(double value);
    virtual bool GetAsBooleanImpl() const;
    virtual void SetAsBooleanImpl(bool value);
    virtual TDateTime GetAsDateTimeImpl() const;
    virtual void SetAsDateTimeImpl(TDateTime value);
    virtual Currency GetAsCurrencyImpl() const;
    virtual void SetAsCurrencyImpl(Currency value);
    virtual TBcd GetAsBCDImpl() const;
    virtual void SetAsBCDImpl(const TBcd& value);
    virtual TSQLTimeStamp GetAsSQLTimeStampImpl() const;
    virtual void SetAsSQLTimeStampImpl(const TSQLTimeStamp& value);
    virtual TBytes GetAsBytesImpl() const;
    virtual void SetAsBytesImpl(const TBytes& value);
    virtual Variant GetAsVariantImpl() const;
    virtual void SetAsVariantImpl(const Variant& value);
    // Formats the value for editing or display (no OnGetText involved).
    virtual String GetTextImpl(bool displayText) const;
    virtual void SetTextImpl(const String& value) { SetAsStringImpl(value); }
    virtual int GetDefaultWidth() const { return 10; }
    virtual void CheckInactive() const;
    // The display of a value that has no text of its own (blobs, binary and
    // object fields): the class name without "T" and "Field", in
    // parentheses, lower case for null and upper case otherwise, e.g.
    // "(memo)" / "(MEMO)".
    virtual String GetClassDesc() const;

    [[noreturn]] void AccessError(const Char* typeName) const;
    [[noreturn]] void RangeError(const String& value, const String& min, const String& max) const;
    void SetDataType(TFieldType value) { dataType_ = value; }
    void CheckDataSet() const;
    void SetLookupValue(const Variant& value);

private:
    friend class TDataSet;
    TDataSet* dataSet_ = nullptr;
    String fieldName_;
    int fieldNo_ = 0;
    TFieldKind fieldKind_ = fkData;
    TFieldType dataType_ = ftUnknown;
    int size_ = 0;
    bool required_ = false;
    bool readOnly_ = false;
    bool visible_ = true;
    bool modified_ = false;
    bool isIndexField_ = false;
    int offset_ = 0;
    int displayWidth_ = 0;
    String displayLabel_, editMask_, defaultExpression_, origin_, constraintErrorMessage_, customConstraint_;
    TProviderFlags providerFlags_{pfInUpdate, pfInWhere};
    TAutoRefreshFlag autoGenerateValue_ = arNone;
    TDataSet* lookupDataSet_ = nullptr;
    String keyFields_, lookupKeyFields_, lookupResultField_;
    TObjectField* parentField_ = nullptr;
    // OnValidate sees the value being stored.
    mutable const void* validateBuffer_ = nullptr;
    mutable bool validating_ = false;
    Variant lookupValue_;
};

// ----- text ----------------------------------------------------------------

class TStringField : public TField {
public:
    explicit TStringField(TComponent* owner);
    String ClassName() const override { return u"TStringField"; }
    int GetDataSize() const override { return GetSize() + 1; }
    bool GetFixedChar() const { return fixedChar_; }
    void SetFixedChar(bool value) { fixedChar_ = value; }
    bool GetTransliterate() const { return transliterate_; }
    void SetTransliterate(bool value) { transliterate_ = value; }
    // The ANSI text of the current record (false when null).
    bool GetValue(AnsiString& value) const;

protected:
    String GetAsStringImpl() const override;
    void SetAsStringImpl(const String& value) override;
    AnsiString GetAsAnsiStringImpl() const override;
    void SetAsAnsiStringImpl(const AnsiString& value) override;
    Integer GetAsIntegerImpl() const override;
    void SetAsIntegerImpl(Integer value) override;
    Int64 GetAsLargeIntImpl() const override;
    double GetAsFloatImpl() const override;
    void SetAsFloatImpl(double value) override;
    bool GetAsBooleanImpl() const override;
    void SetAsBooleanImpl(bool value) override;
    TDateTime GetAsDateTimeImpl() const override;
    void SetAsDateTimeImpl(TDateTime value) override;
    Variant GetAsVariantImpl() const override;
    void SetAsVariantImpl(const Variant& value) override;
    int GetDefaultWidth() const override { return GetSize(); }

private:
    bool fixedChar_ = false;
    bool transliterate_ = true;
};

class TWideStringField : public TStringField {
public:
    explicit TWideStringField(TComponent* owner);
    String ClassName() const override { return u"TWideStringField"; }
    int GetDataSize() const override { return (GetSize() + 1) * 2; }
    bool GetValue(String& value) const;

protected:
    String GetAsStringImpl() const override;
    void SetAsStringImpl(const String& value) override;
    AnsiString GetAsAnsiStringImpl() const override;
    void SetAsAnsiStringImpl(const AnsiString& value) override;
    Variant GetAsVariantImpl() const override;
    void SetAsVariantImpl(const Variant& value) override;
};

class TGuidField : public TStringField {
public:
    explicit TGuidField(TComponent* owner);
    String ClassName() const override { return u"TGuidField"; }
    // GUID text is always 38 characters.
    void SetSize(int value) override;
};

// ----- numbers -------------------------------------------------------------

class TNumericField : public TField {
public:
    explicit TNumericField(TComponent* owner);
    String ClassName() const override { return u"TNumericField"; }
    const String& GetDisplayFormat() const { return displayFormat_; }
    void SetDisplayFormat(const String& value) { displayFormat_ = value; }
    const String& GetEditFormat() const { return editFormat_; }
    void SetEditFormat(const String& value) { editFormat_ = value; }

private:
    String displayFormat_, editFormat_;
};

// Integer fields of every width share one implementation over Int64 with
// the range of the width.
class TIntegerField : public TNumericField {
public:
    explicit TIntegerField(TComponent* owner);
    String ClassName() const override { return u"TIntegerField"; }
    int GetDataSize() const override { return 4; }
    Int64 GetMinValue() const { return minValue_; }
    void SetMinValue(Int64 value) { minValue_ = value; }
    Int64 GetMaxValue() const { return maxValue_; }
    void SetMaxValue(Int64 value) { maxValue_ = value; }
    bool GetValue(Int64& value) const;

protected:
    TIntegerField(TComponent* owner, TFieldType type, Int64 lo, Int64 hi);
    String GetAsStringImpl() const override;
    void SetAsStringImpl(const String& value) override;
    Integer GetAsIntegerImpl() const override;
    void SetAsIntegerImpl(Integer value) override;
    Int64 GetAsLargeIntImpl() const override;
    void SetAsLargeIntImpl(Int64 value) override;
    double GetAsFloatImpl() const override;
    void SetAsFloatImpl(double value) override;
    bool GetAsBooleanImpl() const override;
    void SetAsBooleanImpl(bool value) override;
    Variant GetAsVariantImpl() const override;
    void SetAsVariantImpl(const Variant& value) override;
    String GetTextImpl(bool displayText) const override;
    void CheckRange(Int64 value) const;
    void StoreInt(Int64 value);

private:
    Int64 minValue_ = 0, maxValue_ = 0;
    Int64 typeMin_, typeMax_;
};

class TSmallintField : public TIntegerField {
public:
    explicit TSmallintField(TComponent* owner);
    String ClassName() const override { return u"TSmallintField"; }
    int GetDataSize() const override { return 2; }
};
class TShortintField : public TIntegerField {
public:
    explicit TShortintField(TComponent* owner);
    String ClassName() const override { return u"TShortintField"; }
    int GetDataSize() const override { return 1; }
};
class TByteField : public TIntegerField {
public:
    explicit TByteField(TComponent* owner);
    String ClassName() const override { return u"TByteField"; }
    int GetDataSize() const override { return 1; }
};
class TWordField : public TIntegerField {
public:
    explicit TWordField(TComponent* owner);
    String ClassName() const override { return u"TWordField"; }
    int GetDataSize() const override { return 2; }
};
class TLongWordField : public TIntegerField {
public:
    explicit TLongWordField(TComponent* owner);
    String ClassName() const override { return u"TLongWordField"; }
    int GetDataSize() const override { return 4; }
};
class TAutoIncField : public TIntegerField {
public:
    explicit TAutoIncField(TComponent* owner);
    String ClassName() const override { return u"TAutoIncField"; }
};
class TLargeintField : public TIntegerField {
public:
    explicit TLargeintField(TComponent* owner);
    String ClassName() const override { return u"TLargeintField"; }
    int GetDataSize() const override { return 8; }
};

class TFloatField : public TNumericField {
public:
    explicit TFloatField(TComponent* owner);
    String ClassName() const override { return u"TFloatField"; }
    int GetDataSize() const override { return 8; }
    bool GetCurrency() const { return currency_; }
    void SetCurrency(bool value) { currency_ = value; }
    int GetPrecision() const { return precision_; }
    void SetPrecision(int value) { precision_ = value < 2 ? 2 : (value > 15 ? 15 : value); }
    double GetMinValue() const { return minValue_; }
    void SetMinValue(double value) { minValue_ = value; }
    double GetMaxValue() const { return maxValue_; }
    void SetMaxValue(double value) { maxValue_ = value; }
    bool GetValue(double& value) const;

protected:
    TFloatField(TComponent* owner, TFieldType type);
    String GetAsStringImpl() const override;
    void SetAsStringImpl(const String& value) override;
    Integer GetAsIntegerImpl() const override;
    Int64 GetAsLargeIntImpl() const override;
    double GetAsFloatImpl() const override;
    void SetAsFloatImpl(double value) override;
    void SetAsIntegerImpl(Integer value) override { SetAsFloatImpl(value); }
    void SetAsLargeIntImpl(Int64 value) override { SetAsFloatImpl(static_cast<double>(value)); }
    Currency GetAsCurrencyImpl() const override;
    void SetAsCurrencyImpl(Currency value) override;
    Variant GetAsVariantImpl() const override;
    void SetAsVariantImpl(const Variant& value) override;
    String GetTextImpl(bool displayText) const override;
    // Reads and writes the native number (double; single for TSingleField).
    virtual bool ReadNumber(double& value) const;
    virtual void WriteNumber(double value);

private:
    bool currency_ = false;
    int precision_ = 15;
    double minValue_ = 0, maxValue_ = 0;
};

class TCurrencyField : public TFloatField {
public:
    explicit TCurrencyField(TComponent* owner);
    String ClassName() const override { return u"TCurrencyField"; }
};
class TExtendedField : public TFloatField {
public:
    explicit TExtendedField(TComponent* owner);
    String ClassName() const override { return u"TExtendedField"; }
};
class TSingleField : public TFloatField {
public:
    explicit TSingleField(TComponent* owner);
    String ClassName() const override { return u"TSingleField"; }
    int GetDataSize() const override { return 4; }

protected:
    bool ReadNumber(double& value) const override;
    void WriteNumber(double value) override;
};

// Decimal with up to four places, exchanged as Currency (native form TBcd).
class TBCDField : public TNumericField {
public:
    explicit TBCDField(TComponent* owner);
    String ClassName() const override { return u"TBCDField"; }
    int GetDataSize() const override { return static_cast<int>(sizeof(TBcd)); }
    bool GetCurrency() const { return currency_; }
    void SetCurrency(bool value) { currency_ = value; }
    int GetPrecision() const { return precision_; }
    void SetPrecision(int value) { precision_ = value; }
    Currency GetMinValue() const { return minValue_; }
    void SetMinValue(Currency value) { minValue_ = value; }
    Currency GetMaxValue() const { return maxValue_; }
    void SetMaxValue(Currency value) { maxValue_ = value; }
    bool GetValue(Currency& value) const;

protected:
    String GetAsStringImpl() const override;
    void SetAsStringImpl(const String& value) override;
    Integer GetAsIntegerImpl() const override;
    Int64 GetAsLargeIntImpl() const override;
    void SetAsIntegerImpl(Integer value) override;
    void SetAsLargeIntImpl(Int64 value) override;
    double GetAsFloatImpl() const override;
    void SetAsFloatImpl(double value) override;
    Currency GetAsCurrencyImpl() const override;
    void SetAsCurrencyImpl(Currency value) override;
    TBcd GetAsBCDImpl() const override;
    void SetAsBCDImpl(const TBcd& value) override;
    Variant GetAsVariantImpl() const override;
    void SetAsVariantImpl(const Variant& value) override;

private:
    bool currency_ = false;
    int precision_ = 0;
    Currency minValue_{}, maxValue_{};
};

class TFMTBCDField : public TNumericField {
public:
    explicit TFMTBCDField(TComponent* owner);
    String ClassName() const override { return u"TFMTBCDField"; }
    int GetDataSize() const override { return static_cast<int>(sizeof(TBcd)); }
    bool GetCurrency() const { return currency_; }
    void SetCurrency(bool value) { currency_ = value; }
    int GetPrecision() const { return precision_; }
    void SetPrecision(int value) { precision_ = value; }
    bool GetValue(TBcd& value) const;

protected:
    String GetAsStringImpl() const override;
    void SetAsStringImpl(const String& value) override;
    Integer GetAsIntegerImpl() const override;
    Int64 GetAsLargeIntImpl() const override;
    void SetAsIntegerImpl(Integer value) override;
    void SetAsLargeIntImpl(Int64 value) override;
    double GetAsFloatImpl() const override;
    void SetAsFloatImpl(double value) override;
    Currency GetAsCurrencyImpl() const override;
    void SetAsCurrencyImpl(Currency value) override;
    TBcd GetAsBCDImpl() const override;
    void SetAsBCDImpl(const TBcd& value) override;
    Variant GetAsVariantImpl() const override;
    void SetAsVariantImpl(const Variant& value) override;

private:
    bool currency_ = false;
    int precision_ = 15;
};

class TBooleanField : public TField {
public:
    explicit TBooleanField(TComponent* owner);
    String ClassName() const override { return u"TBooleanField"; }
    int GetDataSize() const override { return 2; }
    // "True;False" style pair used for text.
    const String& GetDisplayValues() const { return displayValues_; }
    void SetDisplayValues(const String& value);
    bool GetValue(bool& value) const;

protected:
    String GetAsStringImpl() const override;
    void SetAsStringImpl(const String& value) override;
    bool GetAsBooleanImpl() const override;
    void SetAsBooleanImpl(bool value) override;
    Integer GetAsIntegerImpl() const override;
    void SetAsIntegerImpl(Integer value) override;
    Variant GetAsVariantImpl() const override;
    void SetAsVariantImpl(const Variant& value) override;

private:
    String displayValues_;
    String trueText_ = u"True", falseText_ = u"False";
};

// ----- date and time -------------------------------------------------------

class TDateTimeField : public TField {
public:
    explicit TDateTimeField(TComponent* owner);
    String ClassName() const override { return u"TDateTimeField"; }
    int GetDataSize() const override { return 8; }
    const String& GetDisplayFormat() const { return displayFormat_; }
    void SetDisplayFormat(const String& value) { displayFormat_ = value; }
    bool GetValue(TDateTime& value) const;

protected:
    TDateTimeField(TComponent* owner, TFieldType type);
    String GetAsStringImpl() const override;
    void SetAsStringImpl(const String& value) override;
    TDateTime GetAsDateTimeImpl() const override;
    void SetAsDateTimeImpl(TDateTime value) override;
    double GetAsFloatImpl() const override { return GetAsDateTimeImpl(); }
    void SetAsFloatImpl(double value) override { SetAsDateTimeImpl(value); }
    TSQLTimeStamp GetAsSQLTimeStampImpl() const override;
    void SetAsSQLTimeStampImpl(const TSQLTimeStamp& value) override;
    Variant GetAsVariantImpl() const override;
    void SetAsVariantImpl(const Variant& value) override;
    String GetTextImpl(bool displayText) const override;

private:
    String displayFormat_;
};

class TDateField : public TDateTimeField {
public:
    explicit TDateField(TComponent* owner);
    String ClassName() const override { return u"TDateField"; }
    int GetDataSize() const override { return 4; }
};

class TTimeField : public TDateTimeField {
public:
    explicit TTimeField(TComponent* owner);
    String ClassName() const override { return u"TTimeField"; }
    int GetDataSize() const override { return 4; }
};

class TSQLTimeStampField : public TField {
public:
    explicit TSQLTimeStampField(TComponent* owner);
    String ClassName() const override { return u"TSQLTimeStampField"; }
    int GetDataSize() const override { return static_cast<int>(sizeof(TSQLTimeStamp)); }
    const String& GetDisplayFormat() const { return displayFormat_; }
    void SetDisplayFormat(const String& value) { displayFormat_ = value; }
    bool GetValue(TSQLTimeStamp& value) const;

protected:
    String GetAsStringImpl() const override;
    void SetAsStringImpl(const String& value) override;
    TDateTime GetAsDateTimeImpl() const override;
    void SetAsDateTimeImpl(TDateTime value) override;
    TSQLTimeStamp GetAsSQLTimeStampImpl() const override;
    void SetAsSQLTimeStampImpl(const TSQLTimeStamp& value) override;
    Variant GetAsVariantImpl() const override;
    void SetAsVariantImpl(const Variant& value) override;

private:
    String displayFormat_;
};

// ----- binary --------------------------------------------------------------

class TBinaryField : public TField {
public:
    explicit TBinaryField(TComponent* owner);
    String ClassName() const override { return u"TBinaryField"; }

protected:
    String GetAsStringImpl() const override;
    void SetAsStringImpl(const String& value) override;
    AnsiString GetAsAnsiStringImpl() const override;
    void SetAsAnsiStringImpl(const AnsiString& value) override;
    Variant GetAsVariantImpl() const override;
    void SetAsVariantImpl(const Variant& value) override;
    String GetTextImpl(bool displayText) const override;
};

class TBytesField : public TBinaryField {
public:
    explicit TBytesField(TComponent* owner);
    String ClassName() const override { return u"TBytesField"; }
    int GetDataSize() const override { return GetSize(); }

protected:
    TBytes GetAsBytesImpl() const override;
    void SetAsBytesImpl(const TBytes& value) override;
};

class TVarBytesField : public TBytesField {
public:
    explicit TVarBytesField(TComponent* owner);
    String ClassName() const override { return u"TVarBytesField"; }
    int GetDataSize() const override { return GetSize() + 2; }

protected:
    TBytes GetAsBytesImpl() const override;
    void SetAsBytesImpl(const TBytes& value) override;
};

class TBlobField : public TField {
public:
    explicit TBlobField(TComponent* owner);
    String ClassName() const override { return u"TBlobField"; }
    bool IsBlob() const override { return true; }
    bool GetIsNull() const override;
    void Clear() override;
    int GetBlobSize() const;
    bool GetModified() const { return TField::GetModified(); }
    void SetModified(bool value) { TField::SetModified(value); }
    // The blob type (a blob field type); descendants that carry their own
    // data type may answer a plain blob type here.
    virtual TFieldType GetBlobType() const { return GetDataType(); }
    virtual void SetBlobType(TFieldType value);
    bool GetTransliterate() const { return transliterate_; }
    void SetTransliterate(bool value) { transliterate_ = value; }

protected:
    String GetAsStringImpl() const override;
    void SetAsStringImpl(const String& value) override;
    AnsiString GetAsAnsiStringImpl() const override;
    void SetAsAnsiStringImpl(const AnsiString& value) override;
    TBytes GetAsBytesImpl() const override;
    void SetAsBytesImpl(const TBytes& value) override;
    Variant GetAsVariantImpl() const override;
    void SetAsVariantImpl(const Variant& value) override;
    String GetTextImpl(bool displayText) const override;
    // Whole blob content through the dataset's blob stream.
    TBytes ReadAll() const;
    void WriteAll(const TBytes& data);

private:
    bool transliterate_ = true;
};

class TMemoField : public TBlobField {
public:
    explicit TMemoField(TComponent* owner);
    String ClassName() const override { return u"TMemoField"; }

protected:
    String GetTextImpl(bool displayText) const override;
    // A memo's value is its text, not its bytes.
    Variant GetAsVariantImpl() const override;
};

// Text kept as UTF-16 in its blob.
class TWideMemoField : public TBlobField {
public:
    explicit TWideMemoField(TComponent* owner);
    String ClassName() const override { return u"TWideMemoField"; }

protected:
    String GetAsStringImpl() const override;
    void SetAsStringImpl(const String& value) override;
    AnsiString GetAsAnsiStringImpl() const override;
    void SetAsAnsiStringImpl(const AnsiString& value) override;
    Variant GetAsVariantImpl() const override;
    void SetAsVariantImpl(const Variant& value) override;
    String GetTextImpl(bool displayText) const override;
};

class TGraphicField : public TBlobField {
public:
    explicit TGraphicField(TComponent* owner);
    String ClassName() const override { return u"TGraphicField"; }
};

// ----- variant and object fields -------------------------------------------

class TVariantField : public TField {
public:
    explicit TVariantField(TComponent* owner);
    String ClassName() const override { return u"TVariantField"; }
    int GetDataSize() const override { return static_cast<int>(sizeof(Variant)); }

protected:
    String GetAsStringImpl() const override;
    void SetAsStringImpl(const String& value) override;
    Integer GetAsIntegerImpl() const override;
    void SetAsIntegerImpl(Integer value) override;
    Int64 GetAsLargeIntImpl() const override;
    void SetAsLargeIntImpl(Int64 value) override;
    double GetAsFloatImpl() const override;
    void SetAsFloatImpl(double value) override;
    bool GetAsBooleanImpl() const override;
    void SetAsBooleanImpl(bool value) override;
    TDateTime GetAsDateTimeImpl() const override;
    void SetAsDateTimeImpl(TDateTime value) override;
    Variant GetAsVariantImpl() const override;
    void SetAsVariantImpl(const Variant& value) override;
};

// A field with child fields (ADT, array, reference, nested dataset).
class TObjectField : public TField {
public:
    explicit TObjectField(TComponent* owner);
    ~TObjectField() override;
    String ClassName() const override { return u"TObjectField"; }
    TFields& GetFields() { return fields_; }
    const TFields& GetFields() const { return fields_; }
    int GetFieldCount() const { return fields_.GetCount(); }
    const String& GetObjectType() const { return objectType_; }
    void SetObjectType(const String& value) { objectType_ = value; }
    void SetDataSet(TDataSet* value) override;

protected:
    String GetAsStringImpl() const override;
    Variant GetAsVariantImpl() const override;
    void SetAsVariantImpl(const Variant& value) override;

private:
    friend class TField;
    TFields fields_;
    String objectType_;
};

class TADTField : public TObjectField {
public:
    explicit TADTField(TComponent* owner);
    String ClassName() const override { return u"TADTField"; }
};

class TArrayField : public TObjectField {
public:
    explicit TArrayField(TComponent* owner);
    String ClassName() const override { return u"TArrayField"; }
};

class TReferenceField : public TObjectField {
public:
    explicit TReferenceField(TComponent* owner);
    String ClassName() const override { return u"TReferenceField"; }
    int GetDataSize() const override { return static_cast<int>(sizeof(void*)); }
    TDataSet* GetReferenceTableName() const { return nullptr; }
};

class TDataSetField : public TObjectField {
public:
    explicit TDataSetField(TComponent* owner);
    String ClassName() const override { return u"TDataSetField"; }
    // The dataset that shows the nested records (not owned).
    TDataSet* GetNestedDataSet() const { return nestedDataSet_; }
    void SetNestedDataSet(TDataSet* value) { nestedDataSet_ = value; }

private:
    TDataSet* nestedDataSet_ = nullptr;
};

// The framework's field class for a field type, nullptr when it has none.
TFieldClass DefaultFieldClass(TFieldType type);
