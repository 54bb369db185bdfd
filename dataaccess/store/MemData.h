// The record store base: the internal data-type codes every layer of the
// database library types its values by, the field descriptors that carry a
// field's code, size and place in a record, the object types of structured
// fields, and TData, the base class of every record store. TData lays out
// record buffers, keeps null flags, reads and writes field values in the
// record's own form, in the framework's external form and as variants,
// compares a value with a field, gives blob fields as byte streams, and
// manages the complex values (blobs, heap strings, variants) that records
// hold by handle or heap pointer.
//
// The in-memory store (item list, navigation, sorting, cached updates), the
// framework's server record sets and the SQL Server record sets derive from
// TData and supply the navigation and editing work; the converters read and
// write the record forms fixed here.
//
// Record forms on 64 bits: a slot that holds a handle (blob, memo, wide memo,
// object, reference, array, table, variant, cursor) or a heap pointer (the
// external string and byte kinds) is pointer-sized; every value form keeps
// its fixed size. All slots are byte-aligned, so values are read and written
// bytewise (ReadValue/WriteValue below), never through typed pointers.
#pragma once

#include "store/MemDataBlob.h"
#include "store/MemDataHeap.h"
#include "store/MemUtils.h"

#include "rtl/Exceptions.h"
#include "rtl/Lists.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"
#include "rtl/SetOf.h"
#include "rtl/Variant.h"

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <type_traits>

// ---------------------------------------------------------------------------
// Internal data-type codes

constexpr Word dtUnknown = 0;
constexpr Word dtAStr = 1;          // 8-bit string, zero-terminated, inline
constexpr Word dtInt8 = 2;          // in a 2-byte slot, value in the low byte
constexpr Word dtInt16 = 3;
constexpr Word dtInt32 = 4;
constexpr Word dtFloat = 5;         // double
constexpr Word dtDate = 6;          // double, days since 1899-12-30
constexpr Word dtTime = 7;          // double, fraction of a day
constexpr Word dtDateTime = 8;      // double
constexpr Word dtUInt16 = 9;
constexpr Word dtBool = 10;         // 16 bits, 0 false
constexpr Word dtInt64 = 11;
constexpr Word dtCurrency = 12;     // double
constexpr Word dtBlob = 13;         // handle of a TBlob (raw bytes)
constexpr Word dtMemo = 14;         // handle of a TBlob (8-bit text)
constexpr Word dtObject = 15;       // handle of a structured value
constexpr Word dtReference = 16;
constexpr Word dtArray = 17;
constexpr Word dtTable = 18;
constexpr Word dtVariant = 19;      // handle of a TVariantObject
constexpr Word dtExtAStr = 20;      // heap pointer, zero-terminated 8-bit text
constexpr Word dtBytes = 21;        // fixed-length bytes, inline
constexpr Word dtVarBytes = 22;     // 16-bit count, then the bytes, inline
constexpr Word dtExtVarBytes = 23;  // heap pointer to count and bytes
constexpr Word dtUInt32 = 24;
constexpr Word dtWStr = 25;         // UTF-16, zero-terminated, inline, even offset
constexpr Word dtExtWStr = 26;      // heap pointer, zero-terminated UTF-16
constexpr Word dtBCD = 27;          // Int64 holding value x 10000
constexpr Word dtFMTBCD = 28;       // TBcd, 34 bytes
constexpr Word dtGuid = 29;         // braced 38-character 8-bit text
constexpr Word dtWideMemo = 30;     // handle of a TBlob (UTF-16 text)
constexpr Word dtSQLTimeStamp = 31; // TSQLTimeStamp, 16 bytes
constexpr Word dtCursor = 32;       // handle of a cursor value
constexpr Word dtSingle = 33;       // float
constexpr Word dtUInt8 = 34;        // in a 2-byte slot
constexpr Word dtUInt64 = 35;
constexpr Word dtExtended = 36;     // 80-bit extended float, 10 bytes

// Bytes of a handle or heap-pointer slot.
constexpr Integer HandleSize = static_cast<Integer>(sizeof(void*));
// Bytes of an 80-bit extended float.
constexpr Integer ExtendedSize = 10;

// Values lie byte-aligned in record buffers.
template <class T>
inline T ReadValue(const void* P)
{
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    std::memcpy(&v, P, sizeof(T));
    return v;
}
template <class T>
inline void WriteValue(void* P, const T& V)
{
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(P, &V, sizeof(T));
}
inline void* ReadPtr(const void* P) { return ReadValue<void*>(P); }
inline void WritePtr(void* P, const void* V) { WriteValue<const void*>(P, V); }

// The 80-bit extended form (64-bit mantissa with explicit integer bit,
// 15-bit exponent, sign), written and read portably from doubles.
void DoubleToExtended(double Value, void* Dest);
double ExtendedToDouble(const void* Source);

// ---------------------------------------------------------------------------
// Class-level operations

// How a date travels between the record form (a double) and its callers.
enum TDateFormat { dfMSecs, dfDateTime, dfTime, dfDate };

// What a record store class answers without an instance: the classification
// of codes, the record sizes and the date forms. Descriptors keep the class
// that created them and ask it; a descendant store class that classifies
// differently derives its own TDataClass.
class TDataClass {
public:
    virtual ~TDataClass() = default;

    // dtBlob, dtMemo, dtWideMemo.
    virtual bool IsBlobDataType(Word DataType) const;
    // The heap kinds, dtVariant and every blob type of this class: values
    // that must be created, referenced, copied and released with a record.
    virtual bool IsComplexDataType(Word DataType) const;
    // dtObject and dtArray.
    virtual bool IsObjectDataType(Word DataType) const;
    // Bytes the type takes in a record buffer. EIntOverflow when a length
    // makes it pass the 32-bit signed limit.
    virtual Integer GetBufferSize(Word DataType, Integer LengthInChars) const;
    // Between the record's double and the form Format names: dfMSecs a
    // double of milliseconds since 0001-01-01, dfDateTime the double itself,
    // dfTime 32-bit milliseconds since midnight, dfDate a 32-bit day number
    // (0001-01-01 is day 1).
    virtual void GetDateFromBuf(const void* Buf, void* Date, bool HasParent, TDateFormat Format) const;
    virtual void PutDateToBuf(void* Buf, const void* Date, bool HasParent, TDateFormat Format) const;
};
using TRecordSetClass = const TDataClass*;

// Codes 15 to 18: the types whose values have attributes.
inline bool HasAttributesDataType(Word DataType) { return DataType >= dtObject && DataType <= dtTable; }

// ---------------------------------------------------------------------------
// Errors

KVX_DECLARE_EXCEPTION(EAbstractError, Exception);

// Misuse and bad data of the record store (and of its blobs).
[[noreturn]] void RaiseMemDataError(const String& Message);

// ---------------------------------------------------------------------------
// Object types of structured fields

class TObjectType;

class TAttribute : public TObject {
public:
    TAttribute() = default;
    ~TAttribute() override;
    String ClassName() const override { return u"TAttribute"; }

    const String& GetName() const { return FName; }
    void SetName(const String& Value) { FName = Value; }
    Word GetDataType() const { return FDataType; }
    void SetDataType(Word Value) { FDataType = Value; }
    Word GetSubDataType() const { return FSubDataType; }
    void SetSubDataType(Word Value) { FSubDataType = Value; }
    Word GetLength() const { return FLength; }
    void SetLength(Word Value) { FLength = Value; }
    Word GetScale() const { return FScale; }
    void SetScale(Word Value) { FScale = Value; }
    Integer GetSize() const { return FSize; }
    void SetSize(Integer Value) { FSize = Value; }
    Integer GetDataSize() const { return FDataSize; }
    void SetDataSize(Integer Value) { FDataSize = Value; }
    Integer GetOffset() const { return FOffset; }
    void SetOffset(Integer Value) { FOffset = Value; }
    Integer GetIndicatorOffset() const { return FIndicatorOffset; }
    void SetIndicatorOffset(Integer Value) { FIndicatorOffset = Value; }
    Word GetAttributeNo() const { return FAttributeNo; }
    void SetAttributeNo(Word Value) { FAttributeNo = Value; }
    TObjectType* GetOwner() const { return FOwner; }
    void SetOwner(TObjectType* Value) { FOwner = Value; }
    bool GetFixed() const { return FFixed; }
    void SetFixed(bool Value) { FFixed = Value; }

    TObjectType* GetObjectType() const { return FObjectType; }
    // The attribute holds a reference to its type only when the type is not
    // its owner's (by name): a self-referencing type must stay freeable.
    void PutObjectType(TObjectType* Value);

private:
    String FName;
    Word FDataType = 0;
    Word FSubDataType = 0;
    Word FLength = 0;
    Word FScale = 0;
    Integer FSize = 0;
    Integer FDataSize = 0;
    Integer FOffset = 0;
    Integer FIndicatorOffset = 0;
    Word FAttributeNo = 0;
    TObjectType* FObjectType = nullptr;
    TObjectType* FOwner = nullptr;
    bool FFixed = false;
    bool FHoldsRef = false;
};

// The type of a structured value: its attributes, owned. Reference-counted,
// shared by the descriptors and attributes that use it.
class TObjectType : public TSharedObject {
public:
    TObjectType();
    String ClassName() const override { return u"TObjectType"; }

    const String& GetName() const { return FName; }
    void SetName(const String& Value) { FName = Value; }
    Word GetDataType() const { return FDataType; }
    void SetDataType(Word Value) { FDataType = Value; }
    Integer GetSize() const { return FSize; }
    void SetSize(Integer Value) { FSize = Value; }

    TAttribute* GetAttributes(Integer Index) const;
    Integer AttributeCount() const { return FAttributes.GetCount(); }
    // Takes ownership; sets the attribute's owner.
    void AddAttribute(TAttribute* Attribute);
    void ClearAttributes() { FAttributes.Clear(); }

    // Finds an attribute by a path: names joined by ".", array elements as
    // "[n]". Nil when none.
    TAttribute* FindAttribute(const String& Name) const;
    // Exception "Attribute %s not found" when none.
    TAttribute* AttributeByName(const String& Name) const;

protected:
    ~TObjectType() override;

private:
    String FName;
    Word FDataType = 0;
    Integer FSize = 0;
    TDAObjectList FAttributes;
};

// The value behind a structured field (object, reference, array, table).
// Child fields take no room in the record: every access goes through the
// object that the top-level field's slot holds, by the child's path.
class TDBObject : public TSharedObject {
public:
    String ClassName() const override { return u"TDBObject"; }

    // The value buffer of a path, in record form, or nil. NativeBuffer false
    // means a copy from Marshal::AllocHGlobal that the caller frees.
    virtual void* GetAttributeValue(const String& Name, bool& IsBlank, bool& NativeBuffer) = 0;
    virtual bool GetAttributeIsNull(const String& Name) = 0;
    // Source in record form; nil makes the attribute null.
    virtual void SetAttributeValue(const String& Name, const void* Source) = 0;
};

// One variant held by handle (dtVariant fields).
class TVariantObject : public TSharedObject {
public:
    String ClassName() const override { return u"TVariantObject"; }
    const Variant& GetValue() const { return FValue; }
    void SetValue(const Variant& Value) { FValue = Value; }

private:
    Variant FValue;
};

// ---------------------------------------------------------------------------
// Field descriptors

// Data field from the server; calculated or lookup field kept in the data
// area; calculated field kept in the calculated area.
enum TFieldDescKind { fdkData, fdkCached, fdkCalculated };

class TFieldDesc : public TObject {
public:
    explicit TFieldDesc(TRecordSetClass RecordSetClass);
    ~TFieldDesc() override;
    String ClassName() const override { return u"TFieldDesc"; }

    // The type in which the field's values are presented.
    virtual Word GetMapDataType() const { return FDataType; }
    // Also derives the blob, complex and object flags from the creating class.
    virtual void PutDataType(Word Value);
    virtual void PutSubDataType(Word Value) { FSubDataType = Value; }
    // Copies name, actual name, types, length, scale, size, offset, required
    // and field number; nothing else.
    virtual void Assign(const TFieldDesc* FieldDesc);

    TRecordSetClass GetRecordSetClass() const { return FRecordSetClass; }
    Word GetDataType() const { return FDataType; }
    Word GetSubDataType() const { return FSubDataType; }
    TObjectType* GetObjectType() const { return FObjectType; }
    // Holds one reference to the type.
    void PutObjectType(TObjectType* Value);
    TFieldDesc* GetParentField() const { return FParentField; }
    void PutParentField(TFieldDesc* Value);

    bool GetUpdateable() const { return FUpdateable; }
    void SetUpdateable(bool Value) { FUpdateable = Value; }
    const String& GetName() const { return FName; }
    void SetName(const String& Value) { FName = Value; }
    const String& GetActualName() const { return FActualName; }
    void SetActualName(const String& Value) { FActualName = Value; }
    Word GetLength() const { return FLength; }
    void SetLength(Word Value) { FLength = Value; }
    Word GetScale() const { return FScale; }
    void SetScale(Word Value) { FScale = Value; }
    Word GetFieldNo() const { return FFieldNo; }
    void SetFieldNo(Word Value) { FFieldNo = Value; }
    Integer GetActualFieldNo() const { return FActualFieldNo; }
    void SetActualFieldNo(Integer Value) { FActualFieldNo = Value; }
    Integer GetSize() const { return FSize; }
    void SetSize(Integer Value) { FSize = Value; }
    Integer GetOffset() const { return FOffset; }
    void SetOffset(Integer Value) { FOffset = Value; }
    bool GetRequired() const { return FRequired; }
    void SetRequired(bool Value) { FRequired = Value; }
    bool GetReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool Value) { FReadOnly = Value; }
    bool GetIsKey() const { return FIsKey; }
    void SetIsKey(bool Value) { FIsKey = Value; }
    bool GetFixed() const { return FFixed; }
    void SetFixed(bool Value) { FFixed = Value; }
    bool GetHidden() const { return FHidden; }
    void SetHidden(bool Value) { FHidden = Value; }
    bool GetHiddenObject() const { return FHiddenObject; }
    void SetHiddenObject(bool Value) { FHiddenObject = Value; }
    void* GetHandle() const { return FHandle; }
    void SetHandle(void* Value) { FHandle = Value; }
    bool GetReserved() const { return FReserved; }
    void SetReserved(bool Value) { FReserved = Value; }
    TFieldDescKind GetFieldDescKind() const { return FFieldDescKind; }
    void SetFieldDescKind(TFieldDescKind Value) { FFieldDescKind = Value; }
    bool GetIsAutoIncrement() const { return FIsAutoIncrement; }
    void SetIsAutoIncrement(bool Value) { FIsAutoIncrement = Value; }

    bool GetIsComplex() const { return FIsComplex; }
    bool GetIsBlob() const { return FIsBlob; }
    bool GetIsObject() const { return FIsObject; }
    bool GetHasParent() const { return FHasParent; }

protected:
    TRecordSetClass FRecordSetClass;
    Word FDataType = 0;
    Word FSubDataType = 0;
    TObjectType* FObjectType = nullptr;
    TFieldDesc* FParentField = nullptr;
    bool FUpdateable = true;
    String FName;
    String FActualName;
    Word FLength = 0;
    Word FScale = 0;
    Word FFieldNo = 0;
    Integer FActualFieldNo = -1;
    Integer FSize = 0;
    Integer FOffset = 0;
    bool FRequired = false;
    bool FReadOnly = false;
    bool FIsKey = false;
    bool FFixed = false;
    bool FHidden = false;
    bool FHiddenObject = false;
    void* FHandle = nullptr;
    bool FReserved = false;
    TFieldDescKind FFieldDescKind = fdkData;
    bool FIsAutoIncrement = false;
    bool FIsComplex = false;
    bool FIsBlob = false;
    bool FIsObject = false;
    bool FHasParent = false;
};

// The descriptors of a store, owned: removing one frees it.
class TFieldDescs : public TDAObjectList {
public:
    String ClassName() const override { return u"TFieldDescs"; }

    TFieldDesc* GetItems(Integer Index) const { return static_cast<TFieldDesc*>(GetItem(Index)); }
    TFieldDesc* operator[](Integer Index) const { return GetItems(Index); }
    // Case-insensitive in the user's locale: first a top-level field by
    // name, then a child field by name or any field by actual name.
    TFieldDesc* FindField(const String& Name) const;
    // Exception "Field %s not found" when none.
    TFieldDesc* FieldByName(const String& Name) const;
    TFieldDesc* FieldByActualFieldNo(Integer ActualFieldNo) const;
};

// ---------------------------------------------------------------------------
// Comparison options

enum TCompareOption { coCaseInsensitive, coPartialKey, coPartialCompare, coOrdinalCompare, coInvertNullOrder };
using TCompareOptions = SetOf<TCompareOption, 8>;

// How a sort column compares strings.
enum TSortType { stCaseSensitive, stCaseInsensitive, stBinary };

// Date and time values are equal within about a millisecond.
constexpr double DateTimeTolerance = 1.1576048564e-8;

// ---------------------------------------------------------------------------
// TData

enum class TUpdateRecKind { ukUpdate, ukInsert, ukDelete };
using TUpdateRecKinds = SetOf<TUpdateRecKind, 8>;
using TItemTypes = SetOf<TItemStatus, 8>;

using TOnModifyRecord = std::function<void()>;
using TOnApplyRecord = std::function<void(TUpdateRecKind UpdateKind, TUpdateRecAction& Action, bool LastItem)>;
using TOnFieldsChanged = std::function<void()>;
using TOnGetCachedFields = std::function<void()>;
using TOnGetCachedBuffer = std::function<void(void* Buffer, void* Source)>;
using TFilterFunc = std::function<bool(void* RecBuf)>;

// The store's bookmark as a dataset keeps it in its record buffers: the
// refresh iteration it was taken in, the item, and the record number then
// (-1 without a record). Packed like the item headers: two integers and a
// pointer.
#pragma pack(push, 1)
struct TRecBookmark {
    Integer RefreshIteration;
    PItemHeader Item;
    Integer Order;
};
#pragma pack(pop)
static_assert(sizeof(TRecBookmark) == 8 + sizeof(void*));

// Filter expression tree of the store (built from the filter text).
class TExpressionNode;

class TData : public TObject {
public:
    TData();
    // Closes (TData's own steps only: a descendant whose InternalClose must
    // run closes in its own destructor) and frees descriptors and heap.
    ~TData() override;
    String ClassName() const override { return u"TData"; }

    // The class-level operations of TData.
    static TRecordSetClass ClassType();
    virtual TRecordSetClass GetRecordSetClass() const { return ClassType(); }
    bool IsBlobDataType(Word DataType) const { return GetRecordSetClass()->IsBlobDataType(DataType); }
    bool IsComplexDataType(Word DataType) const { return GetRecordSetClass()->IsComplexDataType(DataType); }
    bool IsObjectDataType(Word DataType) const { return GetRecordSetClass()->IsObjectDataType(DataType); }
    Integer GetBufferSize(Word DataType, Integer LengthInChars) const
    {
        return GetRecordSetClass()->GetBufferSize(DataType, LengthInChars);
    }
    void GetDateFromBuf(const void* Buf, void* Date, bool HasParent, TDateFormat Format) const
    {
        GetRecordSetClass()->GetDateFromBuf(Buf, Date, HasParent, Format);
    }
    void PutDateToBuf(void* Buf, const void* Date, bool HasParent, TDateFormat Format) const
    {
        GetRecordSetClass()->PutDateToBuf(Buf, Date, HasParent, Format);
    }

    // ---- Lifecycle
    virtual void Prepare();
    virtual void UnPrepare();
    // Any failure closes what was opened and frees the data; the store stays
    // closed and the exception continues.
    void Open();
    // Always leaves the store closed and its data freed.
    void Close();
    virtual void Reopen();
    virtual bool IsFullReopen() { return true; }
    bool GetActive() const { return FActive; }
    bool GetPrepared() const { return FPrepared; }

    // ---- Descriptors
    // A new descriptor of the store's descriptor class, created with the
    // store's class; the caller adds it to the fields.
    virtual TFieldDesc* CreateFieldDesc();
    virtual void InitFields();
    virtual void ExplicitInitFields() { InitFields(); }
    virtual void ClearFields();
    TFieldDescs& GetFields() { return FFields; }
    const TFieldDescs& GetFields() const { return FFields; }
    TFieldDesc* FindField(const String& Name) const { return FFields.FindField(Name); }
    TFieldDesc* FieldByName(const String& Name) const { return FFields.FieldByName(Name); }
    // Same data type (for dtBytes also the same length) and Field1 no blob.
    static bool IsEqualDataType(const TFieldDesc* Field1, const TFieldDesc* Field2);
    bool HasFields(std::initializer_list<Word> FieldTypes) const;
    bool CheckHasBlobFields();
    bool CheckHasComplexFields();
    bool GetHasBlobFields() const { return FHasBlobFields; }
    bool GetHasComplexFields() const { return FHasComplexFields; }
    virtual bool FieldListDependsOnParams() { return false; }

    Integer GetDataSize() const { return FDataSize; }
    Integer GetRecordSize() const { return FRecordSize; }
    Integer GetCalcDataSize() const { return FCalcDataSize; }
    Integer GetCalcRecordSize() const { return FCalcRecordSize; }

    // ---- Record buffers
    // RecordSize bytes, not zeroed.
    void AllocRecBuf(void*& RecBuf);
    void FreeRecBuf(void* RecBuf);
    // Zero-fills when the store has complex fields, then marks every field
    // null. With calculated fields the buffer must cover the calculated area.
    virtual void InitRecord(void* RecBuf);
    void CreateComplexFields(void* RecBuf, bool WithBlob);
    void FreeComplexFields(void* RecBuf, bool WithBlob);
    void CopyComplexFields(void* Source, void* Dest, bool WithBlob);
    void AddRefComplexFields(void* RecBuf, bool CreateBlob);
    virtual void CreateComplexField(void* RecBuf, TFieldDesc* Field);
    virtual void FreeComplexField(void* RecBuf, TFieldDesc* Field);
    virtual void CopyComplexField(void* Source, void* Dest, TFieldDesc* Field);
    virtual void AddRef(void* /*RecBuf*/) {}
    virtual void ReleaseRef(void* /*RecBuf*/) {}
    // Completes a record whose values the store has not read yet before
    // Field of it (any field when nil) is read; nothing for a store that
    // always holds whole records.
    virtual void CheckFetched(void* /*RecBuf*/, TFieldDesc* /*Field*/) {}
    // Whether reading Field of a record may complete the record first.
    virtual bool ReadFetches(TFieldDesc* /*Field*/) { return false; }
    // Completes the current record before a search takes it or a bookmark
    // jump shows it. False when its row turned out to be gone: the store
    // still stands on it, and the next move in either direction passes it.
    virtual bool CompleteCurrentRecord() { return true; }
    // Whether the store stands on a record whose row turned out to be gone:
    // no road shows it as current any more.
    virtual bool CurrentRecordGone() { return false; }
    // Raises when the record in RecBuf stands for a row found gone: nothing
    // may be edited, deleted or refreshed in its name. Nothing for a store
    // that always holds whole records.
    virtual void CheckRowNotGone(void* /*RecBuf*/) {}
    static TSharedObject* GetObjectFromHandle(const void* Address);
    // The object a blob field's slot holds; Exception "Field is not BLOB"
    // for any other field.
    TSharedObject* GetObject(TFieldDesc* Field, void* RecBuf);
    void SetObject(TFieldDesc* Field, void* RecBuf, TSharedObject* Obj);
    // The blob of a blob field (nil when the slot is empty).
    TBlob* GetBlob(TFieldDesc* Field, void* RecBuf);

    // ---- Field values: record form and external form
    virtual void GetField(TFieldDesc* Field, void* RecBuf, void* Dest, bool NeedConvert, bool& IsBlank);
    virtual void GetFieldData(TFieldDesc* Field, void* FieldBuf, void* Dest, bool NeedConvert);
    // The value buffer of a field. NativeBuffer false: a temporary copy the
    // caller frees with Marshal::FreeHGlobal.
    void* GetFieldBuf(void* RecBuf, TFieldDesc* FieldDesc, Word& DataType, bool& IsBlank, bool& NativeBuffer);
    virtual void* GetMappedFieldBuf(void* RecBuf, TFieldDesc* FieldDesc, Word& DataType, Word& FieldLength,
                                    bool& HasParent, bool& IsFixed, bool& IsBlank, bool& NativeBuffer);
    // Source nil makes the field null.
    virtual void PutField(TFieldDesc* Field, void* RecBuf, const void* Source, bool NeedConvert = false,
                          bool IsDatabaseValue = false);
    virtual void PutFieldData(TFieldDesc* Field, void* FieldBuf, const void* Source, bool NeedConvert = false,
                              bool IsDatabaseValue = false);
    virtual bool GetNull(TFieldDesc* Field, void* RecBuf);
    virtual void SetNull(TFieldDesc* Field, void* RecBuf, bool Value);
    bool GetNullByBlob(TFieldDesc* Field, void* RecBuf);
    // True to have lone LF read as CR LF.
    virtual bool NeedConvertEOL() { return false; }

    // ---- Variants
    virtual void GetDataAsVariant(const void* DataBuf, Word DataType, Word SubDataType, Word FieldLength,
                                  bool HasParent, bool IsFixed, Variant& Value);
    virtual void GetFieldAsVariant(TFieldDesc* Field, void* RecBuf, Variant& Value);
    virtual void GetMappedFieldAsVariant(TFieldDesc* Field, void* RecBuf, Variant& Value);
    // IsDatabaseValue: the value comes from the server and is not rounded.
    virtual void PutDataAsVariant(void* DataBuf, Word DataType, Integer DataSize, Word Len, Word Scale,
                                  bool HasParent, const Variant& Value, bool IsDatabaseValue);
    virtual void PutFieldAsVariant(TFieldDesc* Field, void* RecBuf, const Variant& Value,
                                   bool IsDatabaseValue = false);

    // ---- Blob access. TrueUnicode: the caller counts and passes UTF-16
    // bytes; otherwise 8-bit bytes. FromRollback shows the blob's rollback
    // copy for the call.
    Cardinal GetBlobSize(TBlob* Blob, bool FromRollback = false, bool TrueUnicode = false);
    Cardinal GetBlobSize(TFieldDesc* Field, void* RecBuf, bool FromRollback = false, bool TrueUnicode = false);
    Cardinal ReadBlob(TBlob* Blob, Cardinal Position, Cardinal Count, void* Dest, bool FromRollback = false,
                      bool TrueUnicode = false);
    Cardinal ReadBlob(TFieldDesc* Field, void* RecBuf, Cardinal Position, Cardinal Count, void* Dest,
                      bool FromRollback = false, bool TrueUnicode = false);
    void WriteBlob(TBlob* Blob, Cardinal Position, Cardinal Count, const void* Source, bool TrueUnicode = false);
    void WriteBlob(TFieldDesc* Field, void* RecBuf, Cardinal Position, Cardinal Count, const void* Source,
                   bool TrueUnicode = false);
    Integer TruncateBlob(TBlob* Blob, Cardinal Size, bool TrueUnicode = false);
    Integer TruncateBlob(TFieldDesc* Field, void* RecBuf, Cardinal Size, bool TrueUnicode = false);
    void SetBlobSize(TBlob* Blob, Cardinal NewSize, bool FromRollback = false, bool TrueUnicode = false);
    void SetBlobSize(TFieldDesc* Field, void* RecBuf, Cardinal NewSize, bool FromRollback = false,
                     bool TrueUnicode = false);

    // ---- Comparison: the sign of the value minus the field value
    Integer CompareFields(void* RecBuf1, void* RecBuf2, TFieldDesc* FieldDesc, TCompareOptions Options);
    Integer CompareFieldValue(const void* ValuePtr, Word ValueType, TFieldDesc* FieldDesc, void* RecBuf,
                              TCompareOptions Options);
    virtual TCompareOptions GetSortOptions(TSortType SortType);
    virtual Integer InternalCompareFieldValue(const void* ValuePtr, Word ValueType, const void* FieldBuf,
                                              Word FieldType, Word FieldLength, bool HasParent, bool IsFixed,
                                              TCompareOptions Options);
    virtual Integer CompareAnsiBuf(const AnsiChar* Str1, const AnsiChar* Str2, TCompareOptions Options);
    virtual Integer CompareAnsiStr(const AnsiString& S1, const AnsiString& S2, TCompareOptions Options);
    virtual Integer CompareWidePrefix(const String& Key, const String& S, TCompareOptions Options);
    virtual Integer CompareWideStr(const String& S1, const String& S2, TCompareOptions Options);
    virtual Integer CompareAnsiValue(const AnsiString& SubStr, const AnsiString& Str, TCompareOptions Options);
    virtual Integer CompareWideValue(const String& SubStr, const String& Str, TCompareOptions Options);
    Integer CompareBinary(const void* Value, Integer ValueLen, const void* FieldBuf, Integer FieldLen,
                          TCompareOptions Options);

    // ---- Navigation and editing: defaults that descendants override
    virtual void InitData();
    virtual void FreeData() { InitData(); }
    virtual bool GetEof() { return FEOF; }
    virtual bool GetBof() { return FBOF; }
    virtual Integer GetRecordCount() { return FRecordCount; }
    virtual Integer GetRecordNo() { return -1; }
    // The number of the record a bookmark names now, given the number it
    // was shown with. A store that finds rows gone after its records were
    // shown numbers the rest anew; any other keeps the number shown.
    virtual Integer RecordNoOf(const TRecBookmark* /*Bookmark*/, Integer Shown) { return Shown; }
    virtual void SetRecordNo(Integer /*Value*/) {}
    virtual void SetToBegin();
    virtual void SetToEnd();
    virtual void GetRecord(void* RecBuf);
    virtual void GetNextRecord(void* RecBuf);
    virtual void GetPriorRecord(void* RecBuf);
    virtual void PutRecord(void* RecBuf);
    virtual void AppendRecord(void* RecBuf);
    virtual void InsertRecord(void* RecBuf);
    virtual void UpdateRecord(void* RecBuf);
    virtual void DeleteRecord();
    virtual void GetBookmark(TRecBookmark* Bookmark);
    virtual void SetToBookmark(TRecBookmark* Bookmark);
    virtual bool BookmarkValid(TRecBookmark* Bookmark);
    // Whether a bookmark still names the record it was taken on; one that
    // does not names only a number.
    virtual bool BookmarkNamesItem(const TRecBookmark* /*Bookmark*/) const { return false; }
    virtual Integer CompareBookmarks(TRecBookmark* Bookmark1, TRecBookmark* Bookmark2);
    virtual bool NeedGetRecordAfterGotoBookmark() { return false; }

    void AppendBlankRecord();
    // Makes the stored current record independent of the edit buffer.
    void EditRecord(void* RecBuf);
    void PostRecord(void* RecBuf);
    virtual void CancelRecord(void* RecBuf);

    // ---- Cached updates (defaults)
    virtual TItemStatus GetUpdateStatus() { return isUnmodified; }
    virtual TUpdateRecAction GetUpdateResult() { return urNone; }
    virtual bool HasUpdatedOrDeletedRecords() { return false; }
    virtual bool GetUpdatesPending() { return false; }
    virtual void SetCacheRecBuf(void* /*NewBuf*/, void* /*OldBuf*/) {}
    virtual void ApplyUpdates(TUpdateRecKinds /*UpdateRecKinds*/) {}
    virtual void CommitUpdates() {}
    virtual void CancelUpdates() {}
    virtual void RestoreUpdates() {}
    virtual void RevertRecord() {}
    virtual void GetOldRecord(void* /*RecBuf*/) {}
    virtual void FilterUpdated() {}
    virtual void ApplyRecord(TUpdateRecKind UpdateKind, TUpdateRecAction& Action, bool LastItem);
    bool GetCachedUpdates() const { return FCachedUpdates; }
    void SetCachedUpdates(bool Value);
    bool GetLocalUpdate() const { return FLocalUpdate; }
    void SetLocalUpdate(bool Value) { FLocalUpdate = Value; }
    bool GetInCacheProcessing() const { return FInCacheProcessing; }

    // ---- Filters
    // Evaluates a node of the filter expression against the record at
    // FilterRecBuf (the caller sets it).
    bool EvalFilterExpression(TExpressionNode* Node);
    TExpressionNode* GetFilterExpression() const { return FilterExpression; }
    TItemTypes GetFilterItemTypes() const { return FFilterItemTypes; }
    virtual void SetFilterItemTypes(TItemTypes Value) { FFilterItemTypes = Value; }
    const String& GetFilterText() const { return FFilterText; }
    // While open, an invalid text raises and is not stored.
    virtual void SetFilterText(const String& Value);
    bool HasFilter() const;
    void SetFilterFunc(TFilterFunc Value) { FFilterFunc = std::move(Value); }
    void SetFilterMDFunc(TFilterFunc Value) { FFilterMDFunc = std::move(Value); }
    void SetFilterRangeFunc(TFilterFunc Value) { FFilterRangeFunc = std::move(Value); }
    bool GetFilterCaseInsensitive() const { return FFilterCaseInsensitive; }
    void SetFilterCaseInsensitive(bool Value) { FFilterCaseInsensitive = Value; }
    bool GetFilterNoPartialCompare() const { return FFilterNoPartialCompare; }
    void SetFilterNoPartialCompare(bool Value) { FFilterNoPartialCompare = Value; }

    // ---- Options and events
    bool GetAutoInitFields() const { return FAutoInitFields; }
    void SetAutoInitFields(bool Value) { FAutoInitFields = Value; }
    bool GetTrimFixedChar() const { return FTrimFixedChar; }
    void SetTrimFixedChar(bool Value) { FTrimFixedChar = Value; }
    bool GetTrimVarChar() const { return FTrimVarChar; }
    void SetTrimVarChar(bool Value) { FTrimVarChar = Value; }
    bool GetSetEmptyStrToNull() const { return FSetEmptyStrToNull; }
    void SetSetEmptyStrToNull(bool Value) { FSetEmptyStrToNull = Value; }
    bool GetRequireEmptyStrToNull() const { return FRequireEmptyStrToNull; }
    void SetRequireEmptyStrToNull(bool Value) { FRequireEmptyStrToNull = Value; }
    bool GetSparseArrays() const { return FSparseArrays; }
    void SetSparseArrays(bool Value) { FSparseArrays = Value; }
    TStringHeap* GetStringHeap() const { return FStringHeap.get(); }

    void SetOnAppend(TOnModifyRecord Value) { FOnAppend = std::move(Value); }
    void SetOnDelete(TOnModifyRecord Value) { FOnDelete = std::move(Value); }
    void SetOnUpdate(TOnModifyRecord Value) { FOnUpdate = std::move(Value); }
    void SetOnApplyRecord(TOnApplyRecord Value) { FOnApplyRecord = std::move(Value); }
    void SetOnCacheChanged(TOnModifyRecord Value) { FOnCacheChanged = std::move(Value); }
    void SetOnCacheApplied(TOnModifyRecord Value) { FOnCacheApplied = std::move(Value); }
    void SetOnCacheCanceled(TOnModifyRecord Value) { FOnCacheCanceled = std::move(Value); }
    void SetOnFieldsChanged(TOnFieldsChanged Value) { FOnFieldsChanged = std::move(Value); }
    void SetOnGetCachedFields(TOnGetCachedFields Value) { FOnGetCachedFields = std::move(Value); }
    void SetOnGetCachedBuffer(TOnGetCachedBuffer Value) { FOnGetCachedBuffer = std::move(Value); }

    // Fixed-point text of 18 significant digits and Scale places, read back.
    static double RoundToScale(Integer Scale, double Value);

protected:
    // ---- Work of the descendants
    virtual void InternalPrepare() {}
    virtual void InternalUnPrepare() {}
    virtual void InternalOpen(bool /*DisableInitFields*/) {}
    virtual void InternalClose() {}
    virtual void InitRecordSize();
    void InitCalcDataSize();
    virtual void CreateFieldDescs() {}
    virtual void InternalInitFieldDescs();
    void MakeFieldNamesUnique();
    virtual String GetArrayFieldName(TObjectType* ObjectType, Integer ItemIndex);
    virtual Integer GetIndicatorItemSize() { return 1; }
    virtual Integer GetIndicatorSize();
    virtual void InternalAppend(void* RecBuf);
    virtual void InternalDelete();
    virtual void InternalUpdate(void* RecBuf);
    virtual void DoCacheChanged();
    virtual void DoCacheApplied();
    virtual void DoCacheCanceled();

    // The filter expression (built and evaluated in MemDataFilter.cpp).
    // Parses Text into FilterExpression; a blank text only drops the old
    // expression. On any error no expression is left.
    virtual void CreateFilterExpression(const String& Text);
    virtual void FreeFilterExpression();
    bool HasFilterExpression() const { return FilterExpression != nullptr; }

    // ---- Child fields: values inside the object of the top-level field
    String GetChildFieldPath(TFieldDesc* Field);
    TFieldDesc* GetTopField(TFieldDesc* Field);
    void* GetChildField(TFieldDesc* Field, void* RecBuf, bool& IsBlank, bool& NativeBuffer);
    bool GetChildFieldIsNull(TFieldDesc* Field, void* RecBuf);
    void PutChildField(TFieldDesc* Field, void* RecBuf, const void* Source);

    // Null indicator of a data, cached or calculated field.
    Byte* IndicatorPtr(TFieldDesc* Field, void* RecBuf);
    bool TrimApplies(bool IsFixed) const { return IsFixed ? FTrimFixedChar : FTrimVarChar; }

    bool FActive = false;
    bool FPrepared = false;
    bool FCachedUpdates = false;
    bool FLocalUpdate = false;
    bool FInCacheProcessing = false;
    void* FNewCacheRecBuf = nullptr;
    void* FOldCacheRecBuf = nullptr;
    TOnModifyRecord FOnAppend;
    TOnModifyRecord FOnDelete;
    TOnModifyRecord FOnUpdate;
    TOnApplyRecord FOnApplyRecord;
    TOnModifyRecord FOnCacheChanged;
    TOnModifyRecord FOnCacheApplied;
    TOnModifyRecord FOnCacheCanceled;
    bool FAutoInitFields = true;
    bool FTrimFixedChar = false;
    bool FTrimVarChar = false;
    TOnFieldsChanged FOnFieldsChanged;
    TFilterFunc FFilterFunc;
    TFilterFunc FFilterMDFunc;
    TFilterFunc FFilterRangeFunc;
    String FFilterText;
    bool FFilterCaseInsensitive = false;
    bool FFilterNoPartialCompare = false;
    TItemTypes FFilterItemTypes;
    void* FilterRecBuf = nullptr;
    // The expression tree and the newest node of its allocation chain,
    // through which every node is freed.
    TExpressionNode* FilterExpression = nullptr;
    TExpressionNode* FirstAlloc = nullptr;
    bool FSetEmptyStrToNull = false;
    bool FHasBlobFields = false;
    bool FHasComplexFields = false;
    bool FSparseArrays = false;
    TOnGetCachedFields FOnGetCachedFields;
    TOnGetCachedBuffer FOnGetCachedBuffer;
    Integer FDataSize = 0;
    Integer FRecordSize = 0;
    Integer FCalcDataSize = 0;
    Integer FCalcRecordSize = 0;
    std::unique_ptr<TStringHeap> FStringHeap;
    bool FRequireEmptyStrToNull = false;
    Integer FRecordNoOffset = 0;
    Integer FRecordCount = 0;
    bool FBOF = true;
    bool FEOF = true;
    TFieldDescs FFields;

private:
    friend class TFilterBuilder;

    // The part of Close that runs whatever InternalClose did.
    void FinishClose();
    // Comparison helpers over the record forms.
    Integer CompareAnsiText(const void* ValuePtr, Word ValueType, const void* FieldBuf, Word FieldType,
                            Word FieldLength, bool IsFixed, TCompareOptions Options);
    Integer CompareWideText(const void* ValuePtr, Word ValueType, const void* FieldBuf, Word FieldType,
                            Word FieldLength, bool IsFixed, TCompareOptions Options);
    Integer CompareVariantObjects(const void* ValuePtr, const void* FieldBuf, TCompareOptions Options);
    void ReleaseTempBuffer(void* Buf, bool NativeBuffer);
};

// The in-memory store built on TData.
#include "store/MemDataStore.h"
