// Data-type mapping of the database-access library: the registry of the
// server types that the providers know, the user rules that map columns of
// one server type (or one named column) onto fields of another internal
// type, the exception family every mapping failure raises, and the shared
// ground of every value converter: the converter signature, the conversion
// status with its messages, and the primitives of TDataConverters that
// write converted values into text, byte and blob destinations and do the
// numeric, text and date-time steps the converters have in common; then the
// converters themselves, one per ordered pair of value types, and the
// converter manager that registers them per pair of internal data types.
//
// It sits between the record store (internal data-type codes, string heap,
// blobs) and the database framework, which validates rules against the
// registry, finds a rule for each result column and runs the converters of
// the converter manager on every value of a mapped column.
//
// The contract every converter keeps: a bad source value never raises; the
// answer is a TConvertStatus. Without IgnoreConvertErrors a failing
// conversion leaves the destination exactly as it was (callers rely on it to
// keep a field unchanged when they raise EDataMappingError); with it the
// adjusted value (clamped, cut or zero) is written and the failure status is
// still returned, so that the caller can count the adjustment.
#pragma once

#include "store/MemData.h"
#include "store/MemDataBlob.h"
#include "store/MemDataHeap.h"
#include "store/MemUtils.h"

#include "classes/Collection.h"
#include "rtl/Bcd.h"
#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/RtlTypes.h"
#include "rtl/SqlTimeStamp.h"

#include <functional>
#include <memory>
#include <string_view>

class TConverterManager;

// ---------------------------------------------------------------------------
// Exceptions. Every mapping failure is catchable as EDataTypeMappingError.

class EDataTypeMappingError : public Exception {
public:
    EDataTypeMappingError() : Exception(u"Unexpected data type mapping error") {}
    explicit EDataTypeMappingError(const String& msg) : Exception(msg) {}
    EDataTypeMappingError(StringView fmt, TVarRecList args) : Exception(fmt, args) {}
    String ClassName() const override { return u"EDataTypeMappingError"; }
};

KVX_DECLARE_EXCEPTION(EInvalidDBTypeMapping, EDataTypeMappingError);
KVX_DECLARE_EXCEPTION(EInvalidFieldTypeMapping, EDataTypeMappingError);
KVX_DECLARE_EXCEPTION(EInvalidMapRuleExpression, EDataTypeMappingError);
KVX_DECLARE_EXCEPTION(EUnsupportedDataTypeMapping, EDataTypeMappingError);
KVX_DECLARE_EXCEPTION(EDataMappingError, EDataTypeMappingError);

// Message resources of the family; the placeholders take the code in decimal
// or the type's name.
inline constexpr std::u16string_view SUnsupportedDBType = u"Unsupported database type: %s";
inline constexpr std::u16string_view SDBTypeLengthNotAllowed =
    u"Length cannot be specified for the \"%s\" database type";
inline constexpr std::u16string_view SDBTypeScaleNotAllowed = u"Scale cannot be specified for the \"%s\" database type";
inline constexpr std::u16string_view SDBTypeNotDefined = u"Database type is not defined";
inline constexpr std::u16string_view SFieldTypeNotDefined = u"Field type is not defined";
inline constexpr std::u16string_view SUnsupportedFieldType = u"Unsupported field type: %s";
inline constexpr std::u16string_view SFieldTypeLengthNotAllowed =
    u"Length cannot be specified for the \"%s\" field type";
inline constexpr std::u16string_view SFieldTypeScaleNotAllowed = u"Scale cannot be specified for the \"%s\" field type";
inline constexpr std::u16string_view SInvalidMapRuleExpression = u"Invalid data type map rule expression";
inline constexpr std::u16string_view SUnexpectedEndOfMapRuleExpression =
    u"Unexpected end of data type map rule expression";
inline constexpr std::u16string_view SExpectedInMapRuleExpression =
    u"Expected \"%s\" instead of \"%s\" in data type map rule expression";
inline constexpr std::u16string_view SUnsupportedDataTypeMapping = u"Unsupported data type mapping: \"%s\" to \"%s\"";

// ---------------------------------------------------------------------------
// Server type registry. A server type code is provider * 100 + n; 0 means
// that no server type is given.

class TDBTypeInfo : public TObject {
public:
    TDBTypeInfo(Word DBType, const String& Name, bool Length, bool Scale)
        : FDBType(DBType), FName(Name), FLength(Length), FScale(Scale)
    {
    }
    String ClassName() const override { return u"TDBTypeInfo"; }

    Word GetDBType() const { return FDBType; }
    const String& GetName() const { return FName; }
    // Whether a mapping rule may give a length / a scale for this type.
    bool GetLength() const { return FLength; }
    bool GetScale() const { return FScale; }
    Word GetDBProvider() const { return static_cast<Word>(FDBType / 100 * 100); }

private:
    Word FDBType;
    String FName;
    bool FLength;
    bool FScale;
};

class TDBTypeInfos : public TObject {
public:
    TDBTypeInfos() = default;
    ~TDBTypeInfos() override { Clear(); }
    String ClassName() const override { return u"TDBTypeInfos"; }

    Integer GetCount() const { return FTypeInfos.GetCount(); }
    // EListError for a bad index.
    TDBTypeInfo* GetTypeInfo(Integer Index) const;

    // No duplicate check: several names may share one code.
    void Add(Word DBType, const String& Name, bool Length, bool Scale);
    void Delete(Integer Index);
    void Clear();

    // The first entry registered with the code; nil when none.
    TDBTypeInfo* FindTypeInfo(Word DBType) const;
    // The first entry of the provider (0: of any provider) whose name equals
    // Name, blanks around Name ignored, letter case ignored; nil when none.
    TDBTypeInfo* FindTypeInfo(const String& Name, Word DBProvider) const;

    // The server-type half of a mapping rule: the first problem found, as an
    // exception for the caller to raise or drop, or nil. A bound of -1 is
    // absent; every other value, 0 included, is given.
    std::unique_ptr<EInvalidDBTypeMapping> Check(Word DBType, Integer LengthMin, Integer LengthMax, Integer ScaleMin,
                                                 Integer ScaleMax, bool IsDBTypeRequired) const;

private:
    TDAObjectList FTypeInfos;
};

// The one registry of the process. The providers fill it during start-up;
// afterwards it is only read, so it has no lock. It is created on first use
// and never destroyed, so it exists before the first provider registers and
// outlives every user.
TDBTypeInfos& DBTypeInfos();

// ---------------------------------------------------------------------------
// Mapping rules

class TMapRule : public TCollectionItem {
public:
    explicit TMapRule(TCollection* Owner) : TCollectionItem(Owner) {}
    String ClassName() const override { return u"TMapRule"; }

    const String& GetFieldName() const { return FFieldName; }
    void SetFieldName(const String& Value) { FFieldName = Value; }
    Word GetDBType() const { return FDBType; }
    void SetDBType(Word Value) { FDBType = Value; }
    Integer GetDBLengthMin() const { return FDBLengthMin; }
    void SetDBLengthMin(Integer Value) { FDBLengthMin = Value; }
    Integer GetDBLengthMax() const { return FDBLengthMax; }
    void SetDBLengthMax(Integer Value) { FDBLengthMax = Value; }
    Integer GetDBScaleMin() const { return FDBScaleMin; }
    void SetDBScaleMin(Integer Value) { FDBScaleMin = Value; }
    Integer GetDBScaleMax() const { return FDBScaleMax; }
    void SetDBScaleMax(Integer Value) { FDBScaleMax = Value; }
    Integer GetFieldLength() const { return FFieldLength; }
    void SetFieldLength(Integer Value) { FFieldLength = Value; }
    Integer GetFieldScale() const { return FFieldScale; }
    void SetFieldScale(Integer Value) { FFieldScale = Value; }
    bool GetIgnoreErrors() const { return FIgnoreErrors; }
    void SetIgnoreErrors(bool Value) { FIgnoreErrors = Value; }

    Word GetDBProvider() const { return static_cast<Word>(FDBType / 100 * 100); }

    // Whether a column of server type T, length L and scale S lies in the
    // rule's ranges; a length or scale of -1 (not reported) matches every
    // range.
    bool MatchesDBType(Integer T, Integer L, Integer S) const;

protected:
    // Into another TMapRule: every field of the rule; anything else: nothing.
    void AssignTo(TPersistent* Dest) const override;

private:
    String FFieldName;            // empty: any name
    Word FDBType = 0;             // 0: any server type
    Integer FDBLengthMin = -1;    // -1: open bound
    Integer FDBLengthMax = -1;
    Integer FDBScaleMin = -1;
    Integer FDBScaleMax = -1;
    Integer FFieldLength = -1;    // -1: derived from the column
    Integer FFieldScale = -1;
    bool FIgnoreErrors = false;
};

class TCRMapRule : public TMapRule {
public:
    explicit TCRMapRule(TCollection* Owner) : TMapRule(Owner) {}
    String ClassName() const override { return u"TCRMapRule"; }

    // Internal data type of the mapped field (dtXxx).
    Word GetDataType() const { return FDataType; }
    void SetDataType(Word Value) { FDataType = Value; }

protected:
    void AssignTo(TPersistent* Dest) const override;

private:
    Word FDataType = 0;
};

class TMapRules : public TCollection {
public:
    explicit TMapRules(TCollectionItemClass ItemClass = CollectionItemClass<TMapRule>())
        : TCollection(std::move(ItemClass))
    {
    }
    String ClassName() const override { return u"TMapRules"; }

    TMapRule* GetItem(int Index) const { return CollectionItemAs<TMapRule>(*this, Index); }
    void SetItem(int Index, const TMapRule* Value) { TCollection::SetItem(Index, Value); }
};

class TCRMapRules : public TMapRules {
public:
    TCRMapRules() : TMapRules(CollectionItemClass<TCRMapRule>()) {}
    String ClassName() const override { return u"TCRMapRules"; }

    TCRMapRule* GetItem(int Index) const { return CollectionItemAs<TCRMapRule>(*this, Index); }
    void SetItem(int Index, const TCRMapRule* Value) { TCollection::SetItem(Index, Value); }

    bool GetEnabled() const { return FEnabled; }
    void SetEnabled(bool Value) { FEnabled = Value; }
    bool GetIgnoreInvalidRules() const { return FIgnoreInvalidRules; }
    void SetIgnoreInvalidRules(bool Value) { FIgnoreInvalidRules = Value; }

    // Nil here; a provider's rule collection answers its converter manager.
    virtual TConverterManager* GetConverterManager() const { return nullptr; }

    // Validates the server-type half against DBTypeInfos (a rule must name a
    // field or a server type) and appends the rule. An invalid rule raises
    // EInvalidDBTypeMapping, or is dropped (nil) under IgnoreInvalidRules.
    // The field-type half is the caller's to validate.
    TCRMapRule* AddRule(const String& FieldName, Word DBType, Integer DBLengthMin, Integer DBLengthMax,
                        Integer DBScaleMin, Integer DBScaleMax, Word DataType, Integer FieldLength,
                        Integer FieldScale, bool IgnoreErrors);

    // The first rule naming FieldName (letter case ignored) that names no
    // server type or whose ranges hold for the column; nil when none.
    TCRMapRule* DetectFieldNameMapRule(const String& FieldName, Integer DBType, Integer DBLength,
                                       Integer DBScale) const;
    // The first rule by server type alone whose ranges hold for the column.
    // A rule that also names a field is meant for that column only and is
    // left to the name search.
    TCRMapRule* DetectDBTypeMapRule(Integer DBType, Integer DBLength, Integer DBScale) const;

protected:
    // For providers whose rules are of a derived item class.
    explicit TCRMapRules(TCollectionItemClass ItemClass) : TMapRules(std::move(ItemClass)) {}

private:
    bool FEnabled = true;
    bool FIgnoreInvalidRules = false;
};

// ---------------------------------------------------------------------------
// Conversion status and the converter signature

enum TConvertStatus : Byte {
    csSuccess = 0,
    csInvalidIntegerValue = 1,
    csInvalidNumericValue = 2,
    csInvalidDateTimeValue = 3,
    csInvalidSQLTimeStampValue = 4,
    csInvalidBooleanValue = 5,
    csInvalidGUIDValue = 6,
    csInvalidIntervalValue = 7,
    csInvalidDataMapping = 8,
    csInvalidBinaryValue = 9,
    csInvalidBlobValue = 10,
    csValueOutOfRange = 11,
    csValueOverflow = 12,
    csInvalidValueScale = 13,
    csFractionTruncated = 14,
    csDataTruncated = 15,
    csStringTruncated = 16,
    csBinaryTruncated = 17,
};
inline constexpr int ConvertStatusCount = 18;

// The framework's error text for a failed conversion, indexed by status; the
// placeholder takes the value as text. A constant table, so it is usable
// from the first moment of start-up.
inline constexpr std::u16string_view ConvertStatusMessages[ConvertStatusCount] = {
    u"",
    u"%s is an invalid integer value",
    u"%s is an invalid numeric value",
    u"%s is an invalid date or time value",
    u"%s is an invalid SQLTimeStamp value",
    u"%s is an invalid boolean value",
    u"%s is an invalid GUID value",
    u"%s is an invalid Interval value",
    u"Value cannot be converted: %s",
    u"Invalid binary value: %s",
    u"Invalid blob value: %s",
    u"Value is out of range: %s",
    u"Value is too long: %s",
    u"%s has invalid scale",
    u"Fractional part was truncated: %s",
    u"Date or time value was truncated: %s",
    u"String value is too long: %s",
    u"Binary value is too long: %s",
};

// One conversion between two internal data types. Source and Dest address
// values in their record-buffer form (for heap strings, heap bytes and blobs:
// the cell holding the heap pointer or blob handle). SourceLen counts bytes
// for byte values and characters for texts (-1: up to the terminating zero);
// DestLen is the destination's capacity (characters, bytes, digits of a
// decimal, or the size limit of a blob, 0 or less: none); DestScale its
// decimal places (-1 or 0: none given).
using TConvertProcedure = TConvertStatus (*)(TStringHeap* StringHeap, const void* Source, Integer SourceLen,
                                             Integer SourceScale, void* Dest, Integer DestLen, Integer DestScale,
                                             bool IgnoreConvertErrors);

// ---------------------------------------------------------------------------
// The 10-byte extended floating-point form (64-bit significand). Values are
// handled as long double, which keeps every 64-bit integer exactly, so that
// range tests against the 64-bit bounds are exact.

long double ReadExtended(const void* Source);
void WriteExtended(long double Value, void* Dest);

// ---------------------------------------------------------------------------
// The converters between two value types, one per ordered pair, named after
// the two type words joined by "To" (Int8ToUInt16 converts a dtInt8 value
// into a dtUInt16 one). The lists name every member once, grouped by source
// family; the class declares them from the lists, each family's source file
// defines its own, and the converter manager registers them per pair of
// internal data-type codes (dt<word>). Members exist for more pairs than the
// base table registers (every UInt64 member, for one): providers register
// the others.

// 168 converters
#define KVX_INTEGER_CONVERTERS(X) \
    X(Int8, UInt8) X(Int8, Int16) X(Int8, UInt16) X(Int8, Int32) X(Int8, UInt32) X(Int8, Int64) X(Int8, UInt64) \
    X(Int8, Single) X(Int8, Float) X(Int8, Extended) X(Int8, BCD) X(Int8, FMTBCD) X(Int8, Bool) X(Int8, AStr) \
    X(Int8, WStr) X(Int8, ExtAStr) X(Int8, ExtWStr) X(Int8, Bytes) X(Int8, VarBytes) X(Int8, ExtVarBytes) \
    X(Int8, Blob) \
    X(UInt8, Int8) X(UInt8, Int16) X(UInt8, UInt16) X(UInt8, Int32) X(UInt8, UInt32) X(UInt8, Int64) \
    X(UInt8, UInt64) X(UInt8, Single) X(UInt8, Float) X(UInt8, Extended) X(UInt8, BCD) X(UInt8, FMTBCD) \
    X(UInt8, Bool) X(UInt8, AStr) X(UInt8, WStr) X(UInt8, ExtAStr) X(UInt8, ExtWStr) X(UInt8, Bytes) \
    X(UInt8, VarBytes) X(UInt8, ExtVarBytes) X(UInt8, Blob) \
    X(Int16, Int8) X(Int16, UInt8) X(Int16, UInt16) X(Int16, Int32) X(Int16, UInt32) X(Int16, Int64) \
    X(Int16, UInt64) X(Int16, Single) X(Int16, Float) X(Int16, Extended) X(Int16, BCD) X(Int16, FMTBCD) \
    X(Int16, Bool) X(Int16, AStr) X(Int16, WStr) X(Int16, ExtAStr) X(Int16, ExtWStr) X(Int16, Bytes) \
    X(Int16, VarBytes) X(Int16, ExtVarBytes) X(Int16, Blob) \
    X(UInt16, Int8) X(UInt16, UInt8) X(UInt16, Int16) X(UInt16, Int32) X(UInt16, UInt32) X(UInt16, Int64) \
    X(UInt16, UInt64) X(UInt16, Single) X(UInt16, Float) X(UInt16, Extended) X(UInt16, BCD) X(UInt16, FMTBCD) \
    X(UInt16, Bool) X(UInt16, AStr) X(UInt16, WStr) X(UInt16, ExtAStr) X(UInt16, ExtWStr) X(UInt16, Bytes) \
    X(UInt16, VarBytes) X(UInt16, ExtVarBytes) X(UInt16, Blob) \
    X(Int32, Int8) X(Int32, UInt8) X(Int32, Int16) X(Int32, UInt16) X(Int32, UInt32) X(Int32, Int64) \
    X(Int32, UInt64) X(Int32, Single) X(Int32, Float) X(Int32, Extended) X(Int32, BCD) X(Int32, FMTBCD) \
    X(Int32, Bool) X(Int32, AStr) X(Int32, WStr) X(Int32, ExtAStr) X(Int32, ExtWStr) X(Int32, Bytes) \
    X(Int32, VarBytes) X(Int32, ExtVarBytes) X(Int32, Blob) \
    X(UInt32, Int8) X(UInt32, UInt8) X(UInt32, Int16) X(UInt32, UInt16) X(UInt32, Int32) X(UInt32, Int64) \
    X(UInt32, UInt64) X(UInt32, Single) X(UInt32, Float) X(UInt32, Extended) X(UInt32, BCD) X(UInt32, FMTBCD) \
    X(UInt32, Bool) X(UInt32, AStr) X(UInt32, WStr) X(UInt32, ExtAStr) X(UInt32, ExtWStr) X(UInt32, Bytes) \
    X(UInt32, VarBytes) X(UInt32, ExtVarBytes) X(UInt32, Blob) \
    X(Int64, Int8) X(Int64, UInt8) X(Int64, Int16) X(Int64, UInt16) X(Int64, Int32) X(Int64, UInt32) \
    X(Int64, UInt64) X(Int64, Single) X(Int64, Float) X(Int64, Extended) X(Int64, BCD) X(Int64, FMTBCD) \
    X(Int64, Bool) X(Int64, AStr) X(Int64, WStr) X(Int64, ExtAStr) X(Int64, ExtWStr) X(Int64, Bytes) \
    X(Int64, VarBytes) X(Int64, ExtVarBytes) X(Int64, Blob) \
    X(UInt64, Int8) X(UInt64, UInt8) X(UInt64, Int16) X(UInt64, UInt16) X(UInt64, Int32) X(UInt64, UInt32) \
    X(UInt64, Int64) X(UInt64, Single) X(UInt64, Float) X(UInt64, Extended) X(UInt64, BCD) X(UInt64, FMTBCD) \
    X(UInt64, Bool) X(UInt64, AStr) X(UInt64, WStr) X(UInt64, ExtAStr) X(UInt64, ExtWStr) X(UInt64, Bytes) \
    X(UInt64, VarBytes) X(UInt64, ExtVarBytes) X(UInt64, Blob)

// 63 converters
#define KVX_FLOAT_CONVERTERS(X) \
    X(Single, Int8) X(Single, UInt8) X(Single, Int16) X(Single, UInt16) X(Single, Int32) X(Single, UInt32) \
    X(Single, Int64) X(Single, UInt64) X(Single, Float) X(Single, Extended) X(Single, BCD) X(Single, FMTBCD) \
    X(Single, Bool) X(Single, AStr) X(Single, WStr) X(Single, ExtAStr) X(Single, ExtWStr) X(Single, Bytes) \
    X(Single, VarBytes) X(Single, ExtVarBytes) X(Single, Blob) \
    X(Float, Int8) X(Float, UInt8) X(Float, Int16) X(Float, UInt16) X(Float, Int32) X(Float, UInt32) \
    X(Float, Int64) X(Float, UInt64) X(Float, Single) X(Float, Extended) X(Float, BCD) X(Float, FMTBCD) \
    X(Float, Bool) X(Float, AStr) X(Float, WStr) X(Float, ExtAStr) X(Float, ExtWStr) X(Float, Bytes) \
    X(Float, VarBytes) X(Float, ExtVarBytes) X(Float, Blob) \
    X(Extended, Int8) X(Extended, UInt8) X(Extended, Int16) X(Extended, UInt16) X(Extended, Int32) \
    X(Extended, UInt32) X(Extended, Int64) X(Extended, UInt64) X(Extended, Single) X(Extended, Float) \
    X(Extended, BCD) X(Extended, FMTBCD) X(Extended, Bool) X(Extended, AStr) X(Extended, WStr) \
    X(Extended, ExtAStr) X(Extended, ExtWStr) X(Extended, Bytes) X(Extended, VarBytes) X(Extended, ExtVarBytes) \
    X(Extended, Blob)

// 44 converters
#define KVX_DECIMAL_CONVERTERS(X) \
    X(BCD, Int8) X(BCD, UInt8) X(BCD, Int16) X(BCD, UInt16) X(BCD, Int32) X(BCD, UInt32) X(BCD, Int64) \
    X(BCD, UInt64) X(BCD, Single) X(BCD, Float) X(BCD, Extended) X(BCD, BCD) X(BCD, FMTBCD) X(BCD, Bool) \
    X(BCD, AStr) X(BCD, WStr) X(BCD, ExtAStr) X(BCD, ExtWStr) X(BCD, Bytes) X(BCD, VarBytes) \
    X(BCD, ExtVarBytes) X(BCD, Blob) \
    X(FMTBCD, Int8) X(FMTBCD, UInt8) X(FMTBCD, Int16) X(FMTBCD, UInt16) X(FMTBCD, Int32) X(FMTBCD, UInt32) \
    X(FMTBCD, Int64) X(FMTBCD, UInt64) X(FMTBCD, Single) X(FMTBCD, Float) X(FMTBCD, Extended) X(FMTBCD, BCD) \
    X(FMTBCD, FMTBCD) X(FMTBCD, Bool) X(FMTBCD, AStr) X(FMTBCD, WStr) X(FMTBCD, ExtAStr) X(FMTBCD, ExtWStr) \
    X(FMTBCD, Bytes) X(FMTBCD, VarBytes) X(FMTBCD, ExtVarBytes) X(FMTBCD, Blob)

// 63 converters
#define KVX_BOOL_DATE_CONVERTERS(X) \
    X(Bool, Int8) X(Bool, UInt8) X(Bool, Int16) X(Bool, UInt16) X(Bool, Int32) X(Bool, UInt32) X(Bool, Int64) \
    X(Bool, UInt64) X(Bool, Single) X(Bool, Float) X(Bool, Extended) X(Bool, BCD) X(Bool, FMTBCD) X(Bool, AStr) \
    X(Bool, WStr) X(Bool, ExtAStr) X(Bool, ExtWStr) X(Bool, Bytes) X(Bool, VarBytes) X(Bool, ExtVarBytes) \
    X(Bool, Blob) \
    X(Date, DateTime) X(Date, SQLTimeStamp) X(Date, AStr) X(Date, WStr) X(Date, ExtAStr) X(Date, ExtWStr) \
    X(Date, Bytes) X(Date, VarBytes) X(Date, ExtVarBytes) X(Date, Blob) \
    X(Time, DateTime) X(Time, SQLTimeStamp) X(Time, AStr) X(Time, WStr) X(Time, ExtAStr) X(Time, ExtWStr) \
    X(Time, Bytes) X(Time, VarBytes) X(Time, ExtVarBytes) X(Time, Blob) \
    X(DateTime, Date) X(DateTime, Time) X(DateTime, SQLTimeStamp) X(DateTime, AStr) X(DateTime, WStr) \
    X(DateTime, ExtAStr) X(DateTime, ExtWStr) X(DateTime, Bytes) X(DateTime, VarBytes) X(DateTime, ExtVarBytes) \
    X(DateTime, Blob) \
    X(SQLTimeStamp, Date) X(SQLTimeStamp, Time) X(SQLTimeStamp, DateTime) X(SQLTimeStamp, AStr) \
    X(SQLTimeStamp, WStr) X(SQLTimeStamp, ExtAStr) X(SQLTimeStamp, ExtWStr) X(SQLTimeStamp, Bytes) \
    X(SQLTimeStamp, VarBytes) X(SQLTimeStamp, ExtVarBytes) X(SQLTimeStamp, Blob)

// 110 converters
#define KVX_TEXT_CONVERTERS(X) \
    X(AStr, Int8) X(AStr, UInt8) X(AStr, Int16) X(AStr, UInt16) X(AStr, Int32) X(AStr, UInt32) X(AStr, Int64) \
    X(AStr, UInt64) X(AStr, Single) X(AStr, Float) X(AStr, Extended) X(AStr, BCD) X(AStr, FMTBCD) X(AStr, Bool) \
    X(AStr, Date) X(AStr, Time) X(AStr, DateTime) X(AStr, SQLTimeStamp) X(AStr, AStr) X(AStr, ExtAStr) \
    X(AStr, WStr) X(AStr, ExtWStr) X(AStr, Memo) X(AStr, WideMemo) X(AStr, Bytes) X(AStr, VarBytes) \
    X(AStr, ExtVarBytes) X(AStr, Guid) \
    X(WStr, Int8) X(WStr, UInt8) X(WStr, Int16) X(WStr, UInt16) X(WStr, Int32) X(WStr, UInt32) X(WStr, Int64) \
    X(WStr, UInt64) X(WStr, Single) X(WStr, Float) X(WStr, Extended) X(WStr, BCD) X(WStr, FMTBCD) X(WStr, Bool) \
    X(WStr, Date) X(WStr, Time) X(WStr, DateTime) X(WStr, SQLTimeStamp) X(WStr, AStr) X(WStr, ExtAStr) \
    X(WStr, WStr) X(WStr, ExtWStr) X(WStr, Memo) X(WStr, WideMemo) X(WStr, Bytes) X(WStr, VarBytes) \
    X(WStr, ExtVarBytes) X(WStr, Guid) \
    X(ExtAStr, Int8) X(ExtAStr, UInt8) X(ExtAStr, Int16) X(ExtAStr, UInt16) X(ExtAStr, Int32) \
    X(ExtAStr, UInt32) X(ExtAStr, Int64) X(ExtAStr, Single) X(ExtAStr, Float) X(ExtAStr, Extended) \
    X(ExtAStr, BCD) X(ExtAStr, FMTBCD) X(ExtAStr, Bool) X(ExtAStr, Date) X(ExtAStr, Time) X(ExtAStr, DateTime) \
    X(ExtAStr, SQLTimeStamp) X(ExtAStr, AStr) X(ExtAStr, ExtAStr) X(ExtAStr, WStr) X(ExtAStr, ExtWStr) \
    X(ExtAStr, Memo) X(ExtAStr, WideMemo) X(ExtAStr, Bytes) X(ExtAStr, VarBytes) X(ExtAStr, ExtVarBytes) \
    X(ExtAStr, Guid) \
    X(ExtWStr, Int8) X(ExtWStr, UInt8) X(ExtWStr, Int16) X(ExtWStr, UInt16) X(ExtWStr, Int32) \
    X(ExtWStr, UInt32) X(ExtWStr, Int64) X(ExtWStr, Single) X(ExtWStr, Float) X(ExtWStr, Extended) \
    X(ExtWStr, BCD) X(ExtWStr, FMTBCD) X(ExtWStr, Bool) X(ExtWStr, Date) X(ExtWStr, Time) X(ExtWStr, DateTime) \
    X(ExtWStr, SQLTimeStamp) X(ExtWStr, AStr) X(ExtWStr, ExtAStr) X(ExtWStr, WStr) X(ExtWStr, ExtWStr) \
    X(ExtWStr, Memo) X(ExtWStr, WideMemo) X(ExtWStr, Bytes) X(ExtWStr, VarBytes) X(ExtWStr, ExtVarBytes) \
    X(ExtWStr, Guid)

// 111 converters
#define KVX_BINARY_CONVERTERS(X) \
    X(Blob, Int8) X(Blob, UInt8) X(Blob, Int16) X(Blob, UInt16) X(Blob, Int32) X(Blob, UInt32) X(Blob, Int64) \
    X(Blob, UInt64) X(Blob, Single) X(Blob, Float) X(Blob, Extended) X(Blob, BCD) X(Blob, FMTBCD) X(Blob, Bool) \
    X(Blob, Date) X(Blob, Time) X(Blob, DateTime) X(Blob, SQLTimeStamp) X(Blob, Bytes) X(Blob, VarBytes) \
    X(Blob, ExtVarBytes) \
    X(Memo, AStr) X(Memo, WStr) X(Memo, ExtAStr) X(Memo, ExtWStr) \
    X(WideMemo, AStr) X(WideMemo, WStr) X(WideMemo, ExtAStr) X(WideMemo, ExtWStr) \
    X(Bytes, Int8) X(Bytes, UInt8) X(Bytes, Int16) X(Bytes, UInt16) X(Bytes, Int32) X(Bytes, UInt32) \
    X(Bytes, Int64) X(Bytes, UInt64) X(Bytes, Single) X(Bytes, Float) X(Bytes, Extended) X(Bytes, BCD) \
    X(Bytes, FMTBCD) X(Bytes, Bool) X(Bytes, Date) X(Bytes, Time) X(Bytes, DateTime) X(Bytes, SQLTimeStamp) \
    X(Bytes, AStr) X(Bytes, ExtAStr) X(Bytes, WStr) X(Bytes, ExtWStr) X(Bytes, Bytes) X(Bytes, VarBytes) \
    X(Bytes, ExtVarBytes) X(Bytes, Blob) \
    X(VarBytes, Int8) X(VarBytes, UInt8) X(VarBytes, Int16) X(VarBytes, UInt16) X(VarBytes, Int32) \
    X(VarBytes, UInt32) X(VarBytes, Int64) X(VarBytes, UInt64) X(VarBytes, Single) X(VarBytes, Float) \
    X(VarBytes, Extended) X(VarBytes, BCD) X(VarBytes, FMTBCD) X(VarBytes, Bool) X(VarBytes, Date) \
    X(VarBytes, Time) X(VarBytes, DateTime) X(VarBytes, SQLTimeStamp) X(VarBytes, AStr) X(VarBytes, ExtAStr) \
    X(VarBytes, WStr) X(VarBytes, ExtWStr) X(VarBytes, Bytes) X(VarBytes, VarBytes) X(VarBytes, ExtVarBytes) \
    X(VarBytes, Blob) \
    X(ExtVarBytes, Int8) X(ExtVarBytes, UInt8) X(ExtVarBytes, Int16) X(ExtVarBytes, UInt16) \
    X(ExtVarBytes, Int32) X(ExtVarBytes, UInt32) X(ExtVarBytes, Int64) X(ExtVarBytes, UInt64) \
    X(ExtVarBytes, Single) X(ExtVarBytes, Float) X(ExtVarBytes, Extended) X(ExtVarBytes, BCD) \
    X(ExtVarBytes, FMTBCD) X(ExtVarBytes, Bool) X(ExtVarBytes, Date) X(ExtVarBytes, Time) \
    X(ExtVarBytes, DateTime) X(ExtVarBytes, SQLTimeStamp) X(ExtVarBytes, AStr) X(ExtVarBytes, ExtAStr) \
    X(ExtVarBytes, WStr) X(ExtVarBytes, ExtWStr) X(ExtVarBytes, Bytes) X(ExtVarBytes, VarBytes) \
    X(ExtVarBytes, ExtVarBytes) X(ExtVarBytes, Blob) \
    X(Guid, AStr) X(Guid, WStr) X(Guid, ExtAStr) X(Guid, ExtWStr)

#define KVX_ALL_CONVERTERS(X)                                                                   \
    KVX_INTEGER_CONVERTERS(X) KVX_FLOAT_CONVERTERS(X) KVX_DECIMAL_CONVERTERS(X) KVX_BOOL_DATE_CONVERTERS(X) \
    KVX_TEXT_CONVERTERS(X) KVX_BINARY_CONVERTERS(X)

// ---------------------------------------------------------------------------
// TDataConverters: class functions only. The value forms the primitives read
// and write are the converter forms: integers little-endian of 1, 2, 4 or 8
// bytes; Single, Float, Extended of 4, 8, 10 bytes; BCD a signed 64-bit count
// of ten-thousandths; FMTBCD the 34-byte TBcd; Date an Int32 day number
// (0001-01-01 is day 1, DateDelta the date-time zero point); Time Int32
// milliseconds since midnight; DateTime a double count of milliseconds since
// day 0; SQLTimeStamp the 16-byte record; Bool 16 bits (0 / 0xFFFF).

class TDataConverters {
public:
    TDataConverters() = delete;

    // ---- Text writers ------------------------------------------------------
    // The text runs to its first zero character (a nil text is empty);
    // SourceLen neither limits nor extends it. Inline destinations have room
    // for DestLen characters and a terminating zero; heap cells receive a new
    // string of the heap and give the old one back. A text longer than
    // DestLen answers csStringTruncated and, without IgnoreConvertErrors,
    // changes nothing (not even the heap cell).
    static TConvertStatus InternalWritePAChar(const AnsiChar* AStr, Integer SourceLen, void* Dest, Integer DestLen,
                                              bool IgnoreConvertErrors);
    static TConvertStatus InternalWriteAStr(const AnsiString& AStr, void* Dest, Integer DestLen,
                                            bool IgnoreConvertErrors);
    static TConvertStatus InternalWriteExtPAChar(TStringHeap* StringHeap, const AnsiChar* AStr, Integer SourceLen,
                                                 void* Dest, Integer DestLen, bool IgnoreConvertErrors);
    static TConvertStatus InternalWriteExtAStr(TStringHeap* StringHeap, const AnsiString& AStr, void* Dest,
                                               Integer DestLen, bool IgnoreConvertErrors);
    static TConvertStatus InternalWritePWChar(const Char* WStr, Integer SourceLen, void* Dest, Integer DestLen,
                                              bool IgnoreConvertErrors);
    static TConvertStatus InternalWriteWStr(const String& WStr, void* Dest, Integer DestLen,
                                            bool IgnoreConvertErrors);
    static TConvertStatus InternalWriteExtPWChar(TStringHeap* StringHeap, const Char* WStr, Integer SourceLen,
                                                 void* Dest, Integer DestLen, bool IgnoreConvertErrors);
    static TConvertStatus InternalWriteExtWStr(TStringHeap* StringHeap, const String& WStr, void* Dest,
                                               Integer DestLen, bool IgnoreConvertErrors);

    // ---- Byte writers ------------------------------------------------------
    // Bytes always fill their whole width (zeros after the value). The exact
    // copies fill a fixed-size value from bytes of exactly its size; a cut
    // copy under IgnoreConvertErrors zeroes the bytes it could not fill, so
    // no stale part of the old value survives.
    static TConvertStatus InternalCopyToBytes(const void* Source, Integer SourceLen, void* Dest, Integer DestLen,
                                              bool IgnoreConvertErrors);
    static TConvertStatus InternalCopyToVarBytes(const void* Source, Integer SourceLen, void* Dest, Integer DestLen,
                                                 bool IgnoreConvertErrors);
    static TConvertStatus InternalCopyToExtVarBytes(TStringHeap* StringHeap, const void* Source, Integer SourceLen,
                                                    void* Dest, Integer DestLen, bool IgnoreConvertErrors);
    static TConvertStatus InternalExactCopyFromBytes(const void* Source, Integer SourceLen, void* Dest,
                                                     Integer DestLen, bool IgnoreConvertErrors);
    static TConvertStatus InternalExactCopyFromVarBytes(const void* Source, void* Dest, Integer DestLen,
                                                        bool IgnoreConvertErrors);

    // ---- Blob writers and readers (Source or Dest is the blob cell) -------
    static TConvertStatus InternalCopyToBlob(const void* Source, Integer SourceLen, void* Dest, Integer DestLen,
                                             bool IgnoreConvertErrors);
    // Under IgnoreConvertErrors the caller's string is cut as well.
    static TConvertStatus InternalAStrToBlob(AnsiString& AStr, void* Dest, Integer DestLen,
                                             bool IgnoreConvertErrors);
    static TConvertStatus InternalWStrToBlob(String& WStr, void* Dest, Integer DestLen, bool IgnoreConvertErrors);
    static TConvertStatus InternalExactCopyFromBlob(const void* Source, void* Dest, Integer DestLen,
                                                    bool IgnoreConvertErrors);
    static TConvertStatus InternalCopyFromBlobToBytes(const void* Source, void* Dest, Integer DestLen,
                                                      bool IgnoreConvertErrors);
    static TConvertStatus InternalCopyFromBlobToVarBytes(const void* Source, void* Dest, Integer DestLen,
                                                         bool IgnoreConvertErrors);
    static TConvertStatus InternalCopyFromBlobToExtVarBytes(TStringHeap* StringHeap, const void* Source, void* Dest,
                                                            Integer DestLen, bool IgnoreConvertErrors);

    // ---- Readers into a string ----------------------------------------------
    static void InternalMemoToAStr(const void* Source, AnsiString& AStr);
    static void InternalWideMemoToAStr(const void* Source, AnsiString& AStr);
    static void InternalMemoToWStr(const void* Source, String& WStr);
    static void InternalWideMemoToWStr(const void* Source, String& WStr);
    // Trailing zero bytes (units) dropped; no code-page conversion.
    static void InternalBytesToAStr(const void* Source, Integer SourceLen, AnsiString& AStr);
    static void InternalBytesToWStr(const void* Source, Integer SourceLen, String& WStr);
    // Trailing zeros kept; an odd last byte is left out of a UTF-16 text.
    static void InternalVarBytesToAStr(const void* Source, AnsiString& AStr);
    static void InternalVarBytesToWStr(const void* Source, String& WStr);

    // ---- Narrowing of integers (0 or csValueOutOfRange) ---------------------
    // Out of range, IgnoreConvertErrors stores the destination's minimum for
    // a value below its range and its maximum for one above.
    static TConvertStatus InternalInt32ToInt8(Integer Value, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalInt32ToUInt8(Integer Value, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalInt32ToInt16(Integer Value, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalInt32ToUInt16(Integer Value, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalInt32ToUInt32(Integer Value, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalInt32ToUInt64(Integer Value, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalInt64ToInt8(Int64 Value, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalInt64ToUInt8(Int64 Value, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalInt64ToInt16(Int64 Value, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalInt64ToUInt16(Int64 Value, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalInt64ToInt32(Int64 Value, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalInt64ToUInt32(Int64 Value, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalInt64ToUInt64(Int64 Value, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalUInt64ToInt8(UInt64 Value, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalUInt64ToUInt8(UInt64 Value, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalUInt64ToInt16(UInt64 Value, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalUInt64ToUInt16(UInt64 Value, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalUInt64ToInt32(UInt64 Value, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalUInt64ToUInt32(UInt64 Value, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalUInt64ToInt64(UInt64 Value, void* Dest, bool IgnoreConvertErrors);

    // ---- Reduction to a 64-bit integer (0, 11 or 14) -------------------------
    // Value is the source truncated toward zero, or 0 when it lies outside
    // the target's range (status 11); 14 tells that a fraction was dropped.
    static TConvertStatus InternalSingleToInt64(const void* Source, Int64& Value);
    static TConvertStatus InternalFloatToInt64(const void* Source, Int64& Value);
    static TConvertStatus InternalExtendedToInt64(const void* Source, Int64& Value);
    static TConvertStatus InternalSingleToUInt64(const void* Source, UInt64& Value);
    static TConvertStatus InternalFloatToUInt64(const void* Source, UInt64& Value);
    static TConvertStatus InternalExtendedToUInt64(const void* Source, UInt64& Value);
    static TConvertStatus InternalBCDToInt64(const void* Source, Int64& Value);
    static TConvertStatus InternalBCDToUInt64(const void* Source, UInt64& Value);
    static TConvertStatus InternalFMTBCDToInt64(const void* Source, Int64& Value);
    static TConvertStatus InternalFMTBCDToUInt64(const void* Source, UInt64& Value);

    // ---- Decimal writers ----------------------------------------------------
    static TConvertStatus InternalExtendedToBCD(long double e, void* Dest, Integer DestLen, Integer DestScale,
                                                bool IgnoreConvertErrors);
    // The BCD scale rule: with DestScale 0..3 (and a precision or scale
    // given) the raw value must be a multiple of the step of that scale.
    static TConvertStatus WriteInt64AsBCD(Int64 Value, void* Dest, Integer DestLen, Integer DestScale,
                                          bool IgnoreConvertErrors);
    // Value must lie below 2^63.
    static TConvertStatus WriteUInt64AsBCD(UInt64 Value, void* Dest, Integer DestLen, Integer DestScale,
                                           bool IgnoreConvertErrors);
    static void InternalReadFMTBCD(const void* Source, TBcd& Value);
    // The precision and scale rule of FMTBCD destinations (scale first).
    static TConvertStatus InternalBCDToFMTBCD(const TBcd& Bcd, void* Dest, Integer DestLen, Integer DestScale,
                                              bool IgnoreConvertErrors);

    // ---- Value to text (0, 3, 4, 12 or 14) -----------------------------------
    // Str always receives the whole text; the status only says whether it
    // fits DestLen characters. The caller writes it with a text writer.
    static TConvertStatus InternalInt8ToStr(const void* Source, String& Str, Integer DestLen);
    static TConvertStatus InternalUInt8ToStr(const void* Source, String& Str, Integer DestLen);
    static TConvertStatus InternalInt16ToStr(const void* Source, String& Str, Integer DestLen);
    static TConvertStatus InternalUInt16ToStr(const void* Source, String& Str, Integer DestLen);
    static TConvertStatus InternalInt32ToStr(const void* Source, String& Str, Integer DestLen);
    static TConvertStatus InternalUInt32ToStr(const void* Source, String& Str, Integer DestLen);
    static TConvertStatus InternalInt64ToStr(const void* Source, String& Str, Integer DestLen);
    static TConvertStatus InternalUInt64ToStr(const void* Source, String& Str, Integer DestLen);
    static TConvertStatus InternalSingleToStr(const void* Source, String& Str, Integer DestLen);
    static TConvertStatus InternalFloatToStr(const void* Source, String& Str, Integer DestLen);
    static TConvertStatus InternalExtendedToStr(const void* Source, String& Str, Integer DestLen);
    static TConvertStatus InternalBCDToStr(const void* Source, String& Str, Integer DestLen);
    static TConvertStatus InternalFMTBCDToStr(const void* Source, String& Str, Integer DestLen);
    static TConvertStatus InternalBoolToStr(const void* Source, String& Str, Integer DestLen);
    static TConvertStatus InternalDateToStr(const void* Source, String& Str, Integer DestLen);
    static TConvertStatus InternalTimeToStr(const void* Source, String& Str, Integer DestLen);
    static TConvertStatus InternalDateTimeToStr(const void* Source, String& Str, Integer DestLen);
    // InternalDateTimeToStr's text of a valid value written into Buffer as
    // ASCII without building a string: the number of characters, or -1
    // (nothing written) for an invalid value or a text only the string path
    // makes (one that may hold other characters among them).
    static std::ptrdiff_t DateTimeTextInto(const void* Source, char* Buffer, std::size_t Capacity);
    static TConvertStatus InternalSQLTimeStampToStr(const void* Source, String& Str, Integer DestLen);

    // ---- Text to value ----------------------------------------------------
    static TConvertStatus InternalStrToNumber(const String& Str, Int64& Value);
    static TConvertStatus InternalStrToUNumber(const String& Str, UInt64& Value);
    static TConvertStatus InternalStrToInt8(const String& Str, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalStrToUInt8(const String& Str, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalStrToInt16(const String& Str, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalStrToUInt16(const String& Str, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalStrToInt32(const String& Str, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalStrToUInt32(const String& Str, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalStrToInt64(const String& Str, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalStrToUInt64(const String& Str, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalStrToSingle(const String& Str, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalStrToFloat(const String& Str, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalStrToExtended(const String& Str, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalStrToBCD(const String& Str, void* Dest, Integer DestLen, Integer DestScale,
                                           bool IgnoreConvertErrors);
    static TConvertStatus InternalStrToFMTBCD(const String& Str, void* Dest, Integer DestLen, Integer DestScale,
                                              bool IgnoreConvertErrors);
    static TConvertStatus InternalStrToBool(const String& Str, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalStrToDate(const String& Str, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalStrToTime(const String& Str, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalStrToDateTime(const String& Str, void* Dest, bool IgnoreConvertErrors);
    static TConvertStatus InternalStrToSQLTimeStamp(const String& Str, void* Dest, bool IgnoreConvertErrors);
    // Writes the braced 38-character ANSI text and its zero.
    static TConvertStatus InternalStrToGUID(const String& Str, void* Dest, bool IgnoreConvertErrors);

    // ---- Date-time readers ----------------------------------------------------
    // A day number of 0 or less (or beyond 9999-12-31) becomes DateDelta and
    // a negative time 0, with csInvalidDateTimeValue.
    static TConvertStatus InternalReadTimeStamp(const void* Source, TTimeStamp& ts);
    // An invalid stamp becomes the zero point, csInvalidSQLTimeStampValue.
    static TConvertStatus InternalReadSqlTimeStamp(const void* Source, TSQLTimeStamp& SQLTimeStamp);
    // Raises EConvertError for a negative time or a day number of 0 or less;
    // converters pass only pairs that InternalReadTimeStamp gave.
    static void InternalTimeStampToSQLTimeStamp(const TTimeStamp& TS, void* Dest);
    static TConvertStatus InternalSQLTimeStampToTimeStamp(const void* Source, TTimeStamp& Value);

    // ---- Converters ---------------------------------------------------------
    // Every converter has the signature of TConvertProcedure. The copy
    // functions move a value unchanged (CopyPtr: one pointer-sized cell, so
    // that memo and blob fields share their blob reference).
#define KVX_DECLARE_CONVERTER_NAMED(Name)                                                                       \
    static TConvertStatus Name(TStringHeap* StringHeap, const void* Source, Integer SourceLen, Integer SourceScale,  \
                               void* Dest, Integer DestLen, Integer DestScale, bool IgnoreConvertErrors);
#define KVX_DECLARE_CONVERTER(S, D) KVX_DECLARE_CONVERTER_NAMED(S##To##D)
    KVX_DECLARE_CONVERTER_NAMED(CopyByte)
    KVX_DECLARE_CONVERTER_NAMED(CopyInt16)
    KVX_DECLARE_CONVERTER_NAMED(CopyInt32)
    KVX_DECLARE_CONVERTER_NAMED(CopyInt64)
    KVX_DECLARE_CONVERTER_NAMED(CopyPtr)
    KVX_ALL_CONVERTERS(KVX_DECLARE_CONVERTER)
#undef KVX_DECLARE_CONVERTER
#undef KVX_DECLARE_CONVERTER_NAMED

    // Applies the time-stamp validity rule to the value at Dest: 0, or
    // csInvalidSQLTimeStampValue, in which case IgnoreConvertErrors writes
    // the zero point (1899-12-30 00:00:00) over it.
    static TConvertStatus CheckSQLTimeStamp(void* Dest, bool IgnoreConvertErrors);
};

// ---------------------------------------------------------------------------
// Converter manager. Two kinds of conversion serve data-type mapping: fetch
// converters tell, for a server type (within a length and scale range) that
// a rule maps to a field type, the internal type into which the provider
// fetches the column; on-demand converters hold, for an ordered pair of
// internal types (the stored type of a field and the type a rule asks for),
// the get converter (stored to requested) and the put converter (back).
// Both come with optional functions that derive the mapped field's length
// and scale from the stored ones.
//
// The base manager registers the on-demand pairs every provider shares and
// no fetch converter; a provider derives its own manager and appends its
// fetch converters (and may append on-demand pairs, though a pair the base
// registers is always found first). Registration happens at construction;
// afterwards the lists are only read, from any thread, without a lock.
// Detection is a linear scan in registration order, done when a field is
// bound to a rule, never per value.

// A length or scale function; empty when there is none.
using TCalcSizeFunc = std::function<Integer(Integer Value)>;

// The length and scale functions of the base table.
class TSizeConverters {
public:
    TSizeConverters() = delete;
    static Integer CopySize(Integer Value) { return Value; }
    // EIntOverflow when the double length leaves the 32-bit range.
    static Integer SizeX2(Integer Value);
    static Integer SizeDiv2(Integer Value) { return Value / 2; }
    static Integer Size0(Integer) { return 0; }
    static Integer Size20(Integer) { return 20; }
    static Integer Size32(Integer) { return 32; }
    // The braced text form of a GUID.
    static Integer GuidSize(Integer) { return 38; }
};

class TFetchConverter : public TObject {
public:
    TFetchConverter(Word DBType, Integer DBLengthMin, Integer DBLengthMax, Integer DBScaleMin, Integer DBScaleMax,
                    Word DestDataType, Word InternalDataType, TCalcSizeFunc CalcLength = {},
                    TCalcSizeFunc CalcScale = {});
    String ClassName() const override { return u"TFetchConverter"; }

    Word GetDBType() const { return FDBType; }
    Integer GetDBLengthMin() const { return FDBLengthMin; }
    Integer GetDBLengthMax() const { return FDBLengthMax; }
    Integer GetDBScaleMin() const { return FDBScaleMin; }
    Integer GetDBScaleMax() const { return FDBScaleMax; }
    // The field type a mapping rule asks for.
    Word GetDestDataType() const { return FDestDataType; }
    // The type the provider fetches such a column into.
    Word GetInternalDataType() const { return FInternalDataType; }
    const TCalcSizeFunc& GetCalcLength() const { return FCalcLength; }
    const TCalcSizeFunc& GetCalcScale() const { return FCalcScale; }

    // Whether a column of this server type, length and scale is served; a
    // length or scale of -1 (not reported) matches every range.
    bool Matches(Word DBType, Integer DBLength, Integer DBScale, Word DestDataType) const;

private:
    Word FDBType;
    Integer FDBLengthMin; // -1: open bound
    Integer FDBLengthMax;
    Integer FDBScaleMin;
    Integer FDBScaleMax;
    Word FDestDataType;
    Word FInternalDataType;
    TCalcSizeFunc FCalcLength;
    TCalcSizeFunc FCalcScale;
};

class TOnDemandConverter : public TObject {
public:
    TOnDemandConverter(Word SourceDataType, Word DestDataType, TConvertProcedure GetDataConverter,
                       TConvertProcedure PutDataConverter, TCalcSizeFunc CalcLength = {},
                       TCalcSizeFunc CalcScale = {});
    String ClassName() const override { return u"TOnDemandConverter"; }

    Word GetSourceDataType() const { return FSourceDataType; }
    Word GetDestDataType() const { return FDestDataType; }
    TConvertProcedure GetGetDataConverter() const { return FGetDataConverter; }
    TConvertProcedure GetPutDataConverter() const { return FPutDataConverter; }
    const TCalcSizeFunc& GetCalcLength() const { return FCalcLength; }
    const TCalcSizeFunc& GetCalcScale() const { return FCalcScale; }

private:
    Word FSourceDataType;
    Word FDestDataType;
    TCalcSizeFunc FCalcLength;
    TCalcSizeFunc FCalcScale;
    TConvertProcedure FGetDataConverter;
    TConvertProcedure FPutDataConverter;
};

class TConverterManager : public TObject {
public:
    // Registers the base table of on-demand conversions.
    TConverterManager();
    ~TConverterManager() override;
    TConverterManager(const TConverterManager&) = delete;
    TConverterManager& operator=(const TConverterManager&) = delete;
    String ClassName() const override { return u"TConverterManager"; }

    // The provider code (provider * 100) of the server types the fetch
    // converters speak of; 0 here.
    virtual Word GetDBProvider() const { return 0; }

    // EListError for a bad index.
    TFetchConverter* GetFetchConverter(Integer Index) const;
    Integer GetFetchConverterCount() const { return FFetchConverters.GetCount(); }
    TOnDemandConverter* GetOnDemandConverter(Integer Index) const;
    Integer GetOnDemandConverterCount() const { return FOnDemandConverters.GetCount(); }

    // Each form appends one record, which the manager owns from then on.
    // Where a form takes both, RequiredDataType is the field type a rule
    // asks for and DestDataType the type the provider fetches into.
    void AddFetchConverter(TFetchConverter* FetchConverter);
    void AddFetchConverter(Word DBType, Word RequiredDataType);
    void AddFetchConverter(Word DBType, Word RequiredDataType, Word DestDataType, TCalcSizeFunc CalcLength,
                           TCalcSizeFunc CalcScale);
    void AddFetchConverter(Word DBType, Integer DBLengthMin, Integer DBLengthMax, Integer DBScaleMin,
                           Integer DBScaleMax, Word RequiredDataType);
    void AddFetchConverter(Word DBType, Integer DBLengthMin, Integer DBLengthMax, Integer DBScaleMin,
                           Integer DBScaleMax, Word RequiredDataType, Word DestDataType, TCalcSizeFunc CalcLength,
                           TCalcSizeFunc CalcScale);
    void DeleteFetchConverter(Integer Index) { FFetchConverters.Delete(Index); }
    void ClearFetchMappers() { FFetchConverters.Clear(); }

    void AddOnDemandConverter(TOnDemandConverter* OnDemandConverter);
    void AddOnDemandConverter(Word SourceType, Word DestType, TConvertProcedure GetDataConverter,
                              TConvertProcedure PutDataConverter, TCalcSizeFunc CalcLength = {},
                              TCalcSizeFunc CalcScale = {});
    void DeleteOnDemandConverter(Integer Index) { FOnDemandConverters.Delete(Index); }
    void ClearOnDemandConverters() { FOnDemandConverters.Clear(); }

    // The first registered match; nil when none. Overlapping ranges go to
    // the earlier registration, so narrow ranges are registered first.
    TFetchConverter* DetectFetchConverter(Word DBType, Integer DBLength, Integer DBScale, Word DestDataType) const;
    TOnDemandConverter* DetectOnDemandConverter(Word SourceDataType, Word DestDataType) const;

private:
    TDAObjectList FFetchConverters;
    TDAObjectList FOnDemandConverters;
};
