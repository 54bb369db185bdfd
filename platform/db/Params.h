// Parameters of statements and stored procedures: a typed variant value with
// a name and a direction, kept in an owned collection.
#pragma once

#include "classes/Collection.h"
#include "db/Fields.h"
#include "rtl/Variant.h"

#include <vector>

class TParams;

enum TParamType { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

class TParam : public TCollectionItem {
public:
    explicit TParam(TCollection* collection);
    TParam(TParams* params, TParamType paramType);
    String ClassName() const override { return u"TParam"; }

    // From another parameter (type, value, name, direction when unknown,
    // sizes), a field (AssignField) or the inherited assignment.
    void Assign(const TPersistent* source) override;
    // Copies type, value, name and (when this one has none) direction.
    void AssignParam(const TParam* source);
    // Type and value of field; the name becomes the field name.
    void AssignField(const TField* field);
    void AssignFieldValue(const TField* field, const Variant& value);
    virtual void Clear();
    String GetDisplayName() const override;

    const String& GetName() const { return name_; }
    void SetName(const String& value) { name_ = value; }
    TFieldType GetDataTypeValue() const { return dataType_; }
    virtual TFieldType GetDataType() const { return dataType_; }
    virtual void SetDataType(TFieldType value);
    TParamType GetParamType() const { return paramType_; }
    void SetParamType(TParamType value) { paramType_ = value; }
    bool GetBound() const { return bound_; }
    void SetBound(bool value) { bound_ = value; }
    int GetPrecision() const { return precision_; }
    void SetPrecision(int value) { precision_ = value; }
    int GetNumericScale() const { return numericScale_; }
    void SetNumericScale(int value) { numericScale_ = value; }
    // The platform's own size field.
    virtual int GetSize() const { return size_; }
    virtual void SetSize(int value) { size_ = value; }
    virtual bool GetIsNull() const;
    bool IsNull() const { return GetIsNull(); }
    // Bytes the value takes in its native form.
    int GetDataSize() const;

    // Typed accessors. Setters also set the data type and Bound.
    virtual Variant GetValue() const { return value_; }
    virtual void SetValue(const Variant& value);
    virtual String GetAsString() const;
    virtual void SetAsString(const String& value);
    virtual String GetAsWideString() const { return GetAsString(); }
    virtual void SetAsWideString(const String& value);
    virtual AnsiString GetAsAnsiString() const;
    virtual void SetAsAnsiString(const AnsiString& value);
    virtual Integer GetAsInteger() const;
    virtual void SetAsInteger(Integer value);
    virtual void SetAsSmallInt(Integer value);
    virtual void SetAsWord(Integer value);
    virtual void SetAsShortInt(Integer value);
    virtual void SetAsByte(Integer value);
    virtual Int64 GetAsLargeInt() const;
    virtual void SetAsLargeInt(Int64 value);
    virtual double GetAsFloat() const;
    virtual void SetAsFloat(double value);
    virtual double GetAsSingle() const { return GetAsFloat(); }
    virtual void SetAsSingle(double value);
    virtual Currency GetAsCurrency() const;
    virtual void SetAsCurrency(Currency value);
    virtual TBcd GetAsBCD() const;
    virtual void SetAsBCD(const TBcd& value);
    virtual TBcd GetAsFMTBCD() const { return GetAsBCD(); }
    virtual void SetAsFMTBCD(const TBcd& value);
    virtual bool GetAsBoolean() const;
    virtual void SetAsBoolean(bool value);
    virtual TDateTime GetAsDateTime() const;
    virtual void SetAsDateTime(TDateTime value);
    virtual void SetAsDate(TDateTime value);
    virtual void SetAsTime(TDateTime value);
    virtual TSQLTimeStamp GetAsSQLTimeStamp() const;
    virtual void SetAsSQLTimeStamp(const TSQLTimeStamp& value);
    virtual TBytes GetAsBytes() const;
    virtual void SetAsBytes(const TBytes& value);
    virtual String GetAsMemo() const { return GetAsString(); }
    virtual void SetAsMemo(const String& value);
    virtual TBytes GetAsBlob() const { return GetAsBytes(); }
    virtual void SetAsBlob(const TBytes& value);
    virtual String GetText() const { return GetAsString(); }
    virtual void SetText(const String& value);

    TParams* GetParams() const;

    // The stored form of a parameter: "DataType" (a platform type, as its
    // identifier such as ftString), "Name", "ParamType" (unless ptUnknown),
    // "Size", "Precision" and "NumericScale" (unless 0) and "Value" (when
    // bound and not an array). Values read back take the stored data type.
    void DefineProperties(TFiler* filer) override;

protected:
    void AssignTo(TPersistent* dest) const override;
    // Stores value without touching the data type.
    void SetVariantValue(const Variant& value)
    {
        value_ = value;
        bound_ = true;
    }
    void SetVariantValue(Variant&& value)
    {
        value_ = std::move(value);
        bound_ = true;
    }
    const Variant& GetVariantValue() const { return value_; }

private:
    String name_;
    TFieldType dataType_ = ftUnknown;
    TParamType paramType_ = ptUnknown;
    bool bound_ = false;
    int precision_ = 0;
    int numericScale_ = 0;
    int size_ = 0;
    Variant value_;
};

class TParams : public TCollection {
public:
    explicit TParams(TPersistent* owner = nullptr);
    // Parameters of a derived item class.
    TParams(TPersistent* owner, TCollectionItemClass itemClass);
    String ClassName() const override { return u"TParams"; }

    void Assign(const TPersistent* source) override;
    // Copies the values of same-named parameters of source.
    void AssignValues(const TParams* source);
    void AddParam(TParam* value);
    void RemoveParam(TParam* value);
    TParam* CreateParam(TFieldType fldType, const String& paramName, TParamType paramType);
    // Case-insensitive; nullptr when missing.
    TParam* FindParam(StringView value) const;
    // EDatabaseError "Parameter '%s' not found" when missing.
    TParam* ParamByName(StringView value) const;
    bool IsEqual(const TParams* value) const;
    std::vector<TParam*> GetParamList(StringView paramNames) const;
    TParam* GetItem(int index) const { return static_cast<TParam*>(TCollection::GetItem(index)); }
    TParam* operator[](int index) const { return GetItem(index); }
    Variant GetParamValues(StringView paramNames) const;
    void SetParamValues(StringView paramNames, const Variant& value);
};
