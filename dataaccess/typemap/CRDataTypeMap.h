// Data-type mapping of the database-access library: the registry of the
// server types that the providers know, the user rules that map columns of
// one server type (or one named column) onto fields of another internal
// type, the exception family every mapping failure raises, and the shared
// ground of every value converter: the converter signature, the conversion
// status with its messages, and the primitives of TDataConverters that
// write converted values into text, byte and blob destinations and do the
// numeric, text and date-time steps the converters have in common.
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
};
