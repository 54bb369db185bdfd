// The dynamically typed value of the runtime: numbers, dates, texts, Booleans,
// interface references, arrays, packed decimals and SQL time stamps, with the
// runtime's conversion, comparison and arithmetic rules.
#pragma once

#include "rtl/Bcd.h"
#include "rtl/Currency.h"
#include "rtl/Exceptions.h"
#include "rtl/RtlTypes.h"
#include "rtl/SqlTimeStamp.h"

#include <initializer_list>
#include <memory>
#include <variant>
#include <vector>

using TVarType = Word;

constexpr TVarType varEmpty = 0x0000;
constexpr TVarType varNull = 0x0001;
constexpr TVarType varSmallint = 0x0002;
constexpr TVarType varInteger = 0x0003;
constexpr TVarType varSingle = 0x0004;
constexpr TVarType varDouble = 0x0005;
constexpr TVarType varCurrency = 0x0006;
constexpr TVarType varDate = 0x0007;
constexpr TVarType varOleStr = 0x0008;
constexpr TVarType varDispatch = 0x0009;
constexpr TVarType varError = 0x000A;
constexpr TVarType varBoolean = 0x000B;
constexpr TVarType varVariant = 0x000C;
constexpr TVarType varUnknown = 0x000D;
constexpr TVarType varShortInt = 0x0010;
constexpr TVarType varByte = 0x0011;
constexpr TVarType varWord = 0x0012;
constexpr TVarType varLongWord = 0x0013;
constexpr TVarType varInt64 = 0x0014;
constexpr TVarType varUInt64 = 0x0015;
constexpr TVarType varString = 0x0100;
constexpr TVarType varUString = 0x0102;
constexpr TVarType varTypeMask = 0x0FFF;
constexpr TVarType varArray = 0x2000;
constexpr TVarType varByRef = 0x4000;

// The codes of the two extension kinds (packed decimal, SQL time stamp).
TVarType VarFMTBcd();
TVarType VarSQLTimeStamp();

KVX_DECLARE_EXCEPTION(EVariantInvalidOpError, EVariantError);
KVX_DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError);
KVX_DECLARE_EXCEPTION(EVariantOverflowError, EVariantError);
KVX_DECLARE_EXCEPTION(EVariantBadVarTypeError, EVariantError);
KVX_DECLARE_EXCEPTION(EVariantBadIndexError, EVariantError);
KVX_DECLARE_EXCEPTION(EVariantArrayLockedError, EVariantError);
KVX_DECLARE_EXCEPTION(EVariantNotAnArrayError, EVariantError);
KVX_DECLARE_EXCEPTION(EVariantArrayCreateError, EVariantError);
KVX_DECLARE_EXCEPTION(EVariantUnexpectedError, EVariantError);

// Base of the reference-counted objects a variant can refer to (Unknown and
// Dispatch kinds). The reference count is that of the shared pointer.
class IInterface {
public:
    virtual ~IInterface() = default;
};
using IInterfacePtr = std::shared_ptr<IInterface>;

struct TVarArrayData;

// Owns a variant array; copying the variant copies the elements.
class TVarArrayRef {
public:
    TVarArrayRef();
    explicit TVarArrayRef(std::unique_ptr<TVarArrayData> data);
    TVarArrayRef(const TVarArrayRef& other);
    TVarArrayRef(TVarArrayRef&& other) noexcept;
    TVarArrayRef& operator=(const TVarArrayRef& other);
    TVarArrayRef& operator=(TVarArrayRef&& other) noexcept;
    ~TVarArrayRef();
    TVarArrayData* Get() const { return data_.get(); }

private:
    std::unique_ptr<TVarArrayData> data_;
};

class Variant {
public:
    using Payload = std::variant<std::monostate, Int64, UInt64, double, String, AnsiString, IInterfacePtr,
                                 TVarArrayRef, TBcd, TSQLTimeStamp, void*>;

    Variant() noexcept = default;
    Variant(bool v);
    Variant(signed char v);
    Variant(unsigned char v);
    Variant(short v);
    Variant(unsigned short v);
    Variant(int v);
    Variant(unsigned int v);
    Variant(long v);
    Variant(unsigned long v);
    Variant(long long v);
    Variant(unsigned long long v);
    Variant(float v);
    Variant(double v);
    Variant(Currency v);
    // Texts are UTF-16 strings (varUString); a single character is a text.
    Variant(Char v);
    Variant(const Char* v);
    Variant(StringView v);
    Variant(const String& v);
    Variant(String&& v);
    // 8-bit text in the ANSI code page (varString).
    Variant(const AnsiString& v);
    Variant(const char*) = delete;
    Variant(const void*) = delete;
    // A one-dimensional array of varByte, indexes from 0.
    Variant(const TBytes& v);
    // An interface reference (varUnknown).
    Variant(IInterfacePtr v);

    Variant(const Variant& other) = default;
    Variant(Variant&& other) noexcept;
    // Assigning over a locked array raises EVariantArrayLockedError.
    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other);
    ~Variant() = default;

    static Variant FromOleStr(const String& v);
    static Variant FromDateTime(TDateTime v);
    static Variant FromDispatch(IInterfacePtr v);
    static Variant FromError(Integer code);
    // A reference (kind varByRef alone) to an object the variant neither owns
    // nor counts; copies carry the same pointer. Such a value converts to
    // nothing and compares with nothing.
    static Variant FromByRef(void* p);

    TVarType VarType() const { return vt_; }
    bool IsNull() const { return vt_ == varNull; }
    bool IsEmpty() const { return vt_ == varEmpty; }
    bool IsArray() const { return (vt_ & varArray) != 0; }
    // Back to Empty; raises EVariantArrayLockedError on a locked array.
    void Clear();

    // Conversions by the runtime's rules (see VarAsType). Null converts to
    // nothing; Empty is 0, False, an empty text.
    Integer AsInteger() const;
    Int64 AsInt64() const;
    UInt64 AsUInt64() const;
    double AsDouble() const;
    Currency AsCurrency() const;
    bool AsBoolean() const;
    String AsString() const;
    // The text a UTF-16 text (varUString, varOleStr) holds, read in place;
    // nullptr for every other kind. For readers that only look at a value
    // and would otherwise copy it.
    const String* HeldText() const;
    AnsiString AsAnsiString() const;
    TDateTime AsDateTime() const;
    TBcd AsBcd() const;
    TSQLTimeStamp AsSQLTimeStamp() const;
    IInterfacePtr AsInterface() const;
    // The elements of a one-dimensional byte array.
    TBytes AsBytes() const;
    // The pointer of a FromByRef value; EVariantTypeCastError for other kinds.
    void* AsByRef() const;

private:
    friend struct VariantAccess;

    Variant(TVarType vt, Payload payload) : vt_(vt), v_(std::move(payload)) {}
    void CheckNotLocked() const;

    TVarType vt_ = varEmpty;
    Payload v_;
};

Variant Null();
Variant Unassigned();

TVarType VarType(const Variant& v);
bool VarIsNull(const Variant& v);
bool VarIsEmpty(const Variant& v);
bool VarIsType(const Variant& v, TVarType vt);
bool VarIsArray(const Variant& v);
bool VarIsStr(const Variant& v);
// Integer kinds and Boolean.
bool VarIsOrdinal(const Variant& v);
// Single, Double, Currency.
bool VarIsFloat(const Variant& v);
// Ordinal, float or packed decimal.
bool VarIsNumeric(const Variant& v);

// The kind's name as conversion errors print it ("Integer", "OleStr",
// "UnicodeString", "Array Byte").
String VarTypeAsText(TVarType vt);

// Converts to the kind vt. Failures raise EVariantTypeCastError "Could not
// convert variant of type (%s) into type (%s)" (between a packed decimal or
// time stamp and a kind it has no conversion with at all, such as an
// interface, an Error or an array: "Invalid variant type conversion");
// values outside the target's
// range raise EVariantOverflowError "Overflow while converting variant of type
// (%s) into type (%s)". Null converts only to Null and Empty; numbers become
// whole numbers by rounding (halves to even); Booleans count as -1 and 0;
// texts are read in the process's format settings.
Variant VarAsType(const Variant& v, TVarType vt);
// The text of v; Null and Empty give an empty text.
String VarToStr(const Variant& v);
String VarToStrDef(const Variant& v, const String& def);
Variant VarFromDateTime(TDateTime v);
TDateTime VarToDateTime(const Variant& v);
Variant VarAsError(Integer code);

Variant VarFMTBcdCreate(const TBcd& v);
// The text read as a decimal and normalized to precision and scale (surplus
// places cut); EBcdOverflowException when the whole part does not fit.
Variant VarFMTBcdCreate(StringView text, Word precision, Word scale);
bool VarIsFMTBcd(const Variant& v);
TBcd VarToBcd(const Variant& v);

Variant VarSQLTimeStampCreate(const TSQLTimeStamp& v);
Variant VarSQLTimeStampCreate(TDateTime v);
Variant VarSQLTimeStampCreate(StringView text);
bool VarIsSQLTimeStamp(const Variant& v);
TSQLTimeStamp VarToSQLTimeStamp(const Variant& v);

// Variant arrays. Bounds are pairs (low, high) per dimension, high = low - 1
// for an empty dimension; element kinds are the numeric kinds, Date,
// Boolean, Error, OleStr and Variant. The first index varies fastest in the
// locked storage.
Variant VarArrayCreate(std::initializer_list<Integer> bounds, TVarType elementType);
Variant VarArrayCreate(const std::vector<Integer>& bounds, TVarType elementType);
// A one-dimensional array of varVariant, indexes from 0.
Variant VarArrayOf(std::initializer_list<Variant> values);
Variant VarArrayOf(const std::vector<Variant>& values);
Integer VarArrayDimCount(const Variant& v);
Integer VarArrayLowBound(const Variant& v, Integer dim);
Integer VarArrayHighBound(const Variant& v, Integer dim);
// The contiguous element storage (Byte*, Integer*, String*, Variant*, ...);
// while locked the array cannot be replaced or cleared.
void* VarArrayLock(Variant& v);
void VarArrayUnlock(Variant& v);
Variant VarArrayGet(const Variant& v, std::initializer_list<Integer> indices);
// The value is converted to the element kind.
void VarArrayPut(Variant& v, const Variant& value, std::initializer_list<Integer> indices);

// Comparison. Null equals Null only and is otherwise not comparable; Empty
// equals Empty and is less than every other value; texts compare in the
// user's locale; a text against a number is read as a number (against a date
// as a date, against a Boolean as a Boolean), raising EVariantTypeCastError
// when it is none. Arrays and interfaces raise EVariantInvalidOpError.
enum TVariantRelationship { vrEqual, vrLessThan, vrGreaterThan, vrNotEqual };
TVariantRelationship VarCompareValue(const Variant& a, const Variant& b);

bool operator==(const Variant& a, const Variant& b);
bool operator<(const Variant& a, const Variant& b);
bool operator>(const Variant& a, const Variant& b);
bool operator<=(const Variant& a, const Variant& b);
bool operator>=(const Variant& a, const Variant& b);

// Arithmetic. A Null operand gives Null; Empty counts as 0. "+" joins two
// texts; otherwise texts are read as numbers. Whole numbers widen to Int64
// rather than overflow (EIntOverflow beyond 64 bits); a Currency operand
// keeps the result in Currency, a packed decimal in FMTBCD, a floating
// operand in Double (Single with Single); Date plus or minus a number is a
// Date. "/" divides as real numbers (EZeroDivide on a zero divisor);
// VarIntDiv and VarMod divide whole numbers (EDivByZero).
Variant operator+(const Variant& a, const Variant& b);
Variant operator-(const Variant& a, const Variant& b);
Variant operator*(const Variant& a, const Variant& b);
Variant operator/(const Variant& a, const Variant& b);
Variant operator%(const Variant& a, const Variant& b);
Variant operator-(const Variant& a);
Variant VarIntDiv(const Variant& a, const Variant& b);
Variant VarMod(const Variant& a, const Variant& b);
// Logical for Booleans (and the texts "True" and "False"), bitwise for
// whole numbers.
Variant VarAnd(const Variant& a, const Variant& b);
Variant VarOr(const Variant& a, const Variant& b);
Variant VarXor(const Variant& a, const Variant& b);
Variant VarNot(const Variant& a);
Variant operator&(const Variant& a, const Variant& b);
Variant operator|(const Variant& a, const Variant& b);
Variant operator^(const Variant& a, const Variant& b);
Variant operator~(const Variant& a);
