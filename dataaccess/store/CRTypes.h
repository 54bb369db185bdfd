// Shared vocabulary of the database-access library: the key/value table
// behind every keyword and symbol table, decimal and time-stamp helpers,
// tolerant GUID and unsigned 64-bit parsing, UTF-8 buffer conversion,
// pointer helpers and the library-wide class-membership test.
#pragma once

#include "rtl/Bcd.h"
#include "rtl/Guid.h"
#include "rtl/Object.h"
#include "rtl/SqlTimeStamp.h"
#include "rtl/RtlTypes.h"

#include <memory>
#include <typeinfo>
#include <vector>

struct TIntValueItem {
    String Key;
    Integer Value = 0;
};

// A list of (key, integer) pairs. Keys compare ordinally (UTF-16 code units
// as unsigned numbers, case-sensitive). Once sorted, Add keeps the order and
// refuses duplicate keys, and lookups bisect.
class TIntValueStringList : public TObject {
public:
    TIntValueStringList() = default;
    ~TIntValueStringList() override;
    String ClassName() const override { return u"TIntValueStringList"; }

    const String& GetKey(Integer Index) const;
    Integer GetValue(Integer Index) const;
    Integer GetCount() const { return static_cast<Integer>(FCodeStrings.size()); }

    Integer Add(const String& S, Integer Code);
    void Insert(Integer Index, const String& Key, Integer Value);
    void Delete(Integer Index);
    void Clear();
    void Sort();
    // Bisection; meaningful on a sorted list only. With duplicate keys the
    // first of the run is found; when absent, Index is the insertion point.
    bool Find(const String& Key, Integer& Index) const;
    Integer IndexOf(const String& Key) const;
    void Assign(const TIntValueStringList* Source);
    bool GetSorted() const { return FSorted; }

private:
    const TIntValueItem& Item(Integer Index) const;

    std::vector<std::unique_ptr<TIntValueItem>> FCodeStrings;
    bool FSorted = false;
};

// Ordinal comparison of two keys: <0, 0 or >0.
Integer CompareKeysOrdinal(StringView A, StringView B);

// Digits from the first to the last non-zero one over all Precision digits;
// 0 for zero.
Integer BcdUsedPrecision(const TBcd& Bcd);
// Fraction digits up to the last non-zero one; 0 when there are none.
Integer BcdUsedScale(const TBcd& Bcd);
bool BcdHasNoFraction(const TBcd& Bcd);

// -1, 0 or 1 by the first differing field, from Year down to Fractions.
Integer CompareSQLTimeStamp(const TSQLTimeStamp& V1, const TSQLTimeStamp& V2);

// The braced 38-character form; false (Guid untouched) on any failure.
bool TryStrToGUID(const String& S, TGUID& Guid);

// UTF-16 -> UTF-8 into a byte buffer. The result counts the terminating zero
// byte written; when the buffer is exactly full the last character is
// dropped whole so that a multi-byte sequence is never cut. Dest nil or no
// room gives the bytes needed (no terminator); a buffer too small for the
// text gives 0.
Cardinal WideToUtf8Buf(Byte* Dest, Cardinal MaxDestBytes, const Char* Source, Cardinal SourceChars);
// UTF-8 -> UTF-16 into a code-unit buffer, the same way; a surrogate pair at
// the end of an exactly full buffer is dropped whole.
Cardinal Utf8ToWideBuf(Char* Dest, Cardinal MaxDestChars, const Byte* Source, Cardinal SourceBytes);
AnsiString WideStrToUtf8(const String& S);
String Utf8ToWideStr(const AnsiString& S);
AnsiString AnsiStrToUtf8(const AnsiString& S);
AnsiString Utf8ToAnsiStr(const AnsiString& S);

// Leading blanks, an optional "+" (a "-" only before a zero value), then
// decimal digits or hexadecimal digits after "$", "x", "X", "0x" or "0X".
UInt64 StrToUInt64(const String& S);
bool TryStrToUInt64(const String& S, UInt64& Value);

inline void* OffsetPtr(void* P, NativeInt Offset)
{
    return reinterpret_cast<void*>(reinterpret_cast<NativeUInt>(P) + static_cast<NativeUInt>(Offset));
}
inline const void* OffsetPtr(const void* P, NativeInt Offset)
{
    return reinterpret_cast<const void*>(reinterpret_cast<NativeUInt>(P) + static_cast<NativeUInt>(Offset));
}
Integer ComparePtr(const void* P1, const void* P2);

// A class reference for the membership tests: the class's run-time type.
using TClass = const std::type_info*;
template <class T>
TClass ClassOf()
{
    return &typeid(T);
}

// True when Obj is an instance of Cls or of a descendant.
bool IsClassByType(const TObject* Obj, TClass Cls);
// The same decided by class names, so that objects made by another module
// (another copy of the same classes) still pass. False for a nil object.
bool IsClassByName(const TObject* Obj, TClass Cls);

using TIsClassFunc = bool (*)(const TObject* Obj, TClass Cls);
// Every class test of the library goes through this hook: IsClassByName when
// the library is built into a shared object, else IsClassByType. It holds
// its default before any dynamic initialization runs, so it is never nil at
// start-up.
//
// Process-wide hooks follow one rule: they are installed during start-up,
// before the process starts other threads, and read only through their
// accessor. (The hook is atomic, so a late change is no data race, but code
// already running may still use the previous function.) A nil function
// puts the default back.
TIsClassFunc GetIsClassFunc();
void SetIsClassFunc(TIsClassFunc Func);

template <class T>
bool IsClass(const TObject* Obj)
{
    return GetIsClassFunc()(Obj, ClassOf<T>());
}
