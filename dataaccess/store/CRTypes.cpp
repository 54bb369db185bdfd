#include "store/CRTypes.h"

#include "store/StoreCodePages.h"

#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Utf.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cxxabi.h>
#include <iterator>
#include <limits>

// ---------------------------------------------------------------------------
// TIntValueStringList

TIntValueStringList::~TIntValueStringList()
{
    Clear();
}

Integer CompareKeysOrdinal(StringView A, StringView B)
{
    // u16string_view compares char16_t as unsigned code units, the shorter
    // of a prefix pair first.
    const int r = A.compare(B);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

const TIntValueItem& TIntValueStringList::Item(Integer Index) const
{
    if (Index < 0 || Index >= GetCount())
        throw EListError(u"List index out of bounds (%d)", {Index});
    return *FCodeStrings[static_cast<std::size_t>(Index)];
}

const String& TIntValueStringList::GetKey(Integer Index) const
{
    return Item(Index).Key;
}

Integer TIntValueStringList::GetValue(Integer Index) const
{
    return Item(Index).Value;
}

Integer TIntValueStringList::Add(const String& S, Integer Code)
{
    if (!FSorted) {
        Integer index = GetCount();
        Insert(index, S, Code);
        return index;
    }
    Integer index = 0;
    if (Find(S, index))
        throw Exception(u"String \"" + S + u"\" is already in the list.");
    Insert(index, S, Code);
    return index;
}

void TIntValueStringList::Insert(Integer Index, const String& Key, Integer Value)
{
    if (Index < 0 || Index > GetCount())
        throw EListError(u"List index out of bounds (%d)", {Index});
    auto item = std::make_unique<TIntValueItem>();
    item->Key = Key;
    item->Value = Value;
    FCodeStrings.insert(FCodeStrings.begin() + Index, std::move(item));
}

void TIntValueStringList::Delete(Integer Index)
{
    Item(Index);
    FCodeStrings.erase(FCodeStrings.begin() + Index);
}

void TIntValueStringList::Clear()
{
    FCodeStrings.clear();
}

void TIntValueStringList::Sort()
{
    std::sort(FCodeStrings.begin(), FCodeStrings.end(),
              [](const std::unique_ptr<TIntValueItem>& a, const std::unique_ptr<TIntValueItem>& b) {
                  return CompareKeysOrdinal(a->Key, b->Key) < 0;
              });
    FSorted = true;
}

bool TIntValueStringList::Find(const String& Key, Integer& Index) const
{
    Integer low = 0;
    Integer high = GetCount() - 1;
    bool result = false;
    while (low <= high) {
        const Integer middle = low + (high - low) / 2;
        const Integer c = CompareKeysOrdinal(FCodeStrings[static_cast<std::size_t>(middle)]->Key, Key);
        if (c < 0) {
            low = middle + 1;
        } else {
            // Keep bisecting below an equal key so that Index ends on the
            // first of a run of duplicates.
            high = middle - 1;
            if (c == 0)
                result = true;
        }
    }
    Index = low;
    return result;
}

Integer TIntValueStringList::IndexOf(const String& Key) const
{
    if (FSorted) {
        Integer index = 0;
        return Find(Key, index) ? index : -1;
    }
    for (Integer i = 0; i < GetCount(); ++i)
        if (FCodeStrings[static_cast<std::size_t>(i)]->Key == Key)
            return i;
    return -1;
}

void TIntValueStringList::Assign(const TIntValueStringList* Source)
{
    if (Source == this)
        return;
    Clear();
    if (!Source)
        return;
    for (const auto& item : Source->FCodeStrings)
        Add(item->Key, item->Value);
}

// ---------------------------------------------------------------------------
// UTF-8 buffers

Cardinal WideToUtf8Buf(Byte* Dest, Cardinal MaxDestBytes, const Char* Source, Cardinal SourceChars)
{
    if (!Source)
        return 0;
    const UTF8String utf8 = StringToUTF8(StringView(Source, SourceChars));
    const auto needed = static_cast<Cardinal>(utf8.size());
    // No room at all is a size query, as for a nil Dest.
    if (!Dest || MaxDestBytes == 0)
        return needed;
    // The converter writes nothing and reports 0 when the text does not fit.
    if (needed == 0 || needed > MaxDestBytes)
        return 0;
    std::memcpy(Dest, utf8.data(), needed);
    Cardinal r = needed;
    if (Dest[r - 1] == 0)
        return r;
    if (r < MaxDestBytes) {
        Dest[r] = 0;
        return r + 1;
    }
    // Exactly full: give up the whole last character for the terminator.
    while (r > 1 && (Dest[r - 1] & 0xC0) == 0x80)
        --r;
    Dest[r - 1] = 0;
    return r;
}

Cardinal Utf8ToWideBuf(Char* Dest, Cardinal MaxDestChars, const Byte* Source, Cardinal SourceBytes)
{
    if (!Source)
        return 0;
    const String wide = UTF8ToString(std::string_view(reinterpret_cast<const char*>(Source), SourceBytes));
    const auto needed = static_cast<Cardinal>(wide.size());
    if (!Dest || MaxDestChars == 0)
        return needed;
    if (needed == 0 || needed > MaxDestChars)
        return 0;
    std::memcpy(Dest, wide.data(), needed * sizeof(Char));
    Cardinal r = needed;
    if (Dest[r - 1] == 0)
        return r;
    if (r < MaxDestChars) {
        Dest[r] = 0;
        return r + 1;
    }
    if (r > 1 && Dest[r - 1] >= 0xDC00 && Dest[r - 1] <= 0xDFFF)
        --r;
    Dest[r - 1] = 0;
    return r;
}

// The whole string converts, a zero character at its end included: going
// through the buffer routines would take that zero for the terminator and
// drop it.
AnsiString WideStrToUtf8(const String& S)
{
    return StringToUTF8(S);
}

String Utf8ToWideStr(const AnsiString& S)
{
    return UTF8ToString(S);
}

AnsiString AnsiStrToUtf8(const AnsiString& S)
{
    return WideStrToUtf8(StoreAnsiToString(S));
}

AnsiString Utf8ToAnsiStr(const AnsiString& S)
{
    return StoreStringToAnsi(Utf8ToWideStr(S));
}

// ---------------------------------------------------------------------------
// Packed decimals

namespace {

// A record never holds more than 64 digits; a larger Precision byte is read
// as 64 so that no digit is taken from beyond the record.
Integer DigitCount(const TBcd& Bcd)
{
    return std::min<Integer>(Bcd.Precision, 64);
}

int BcdDigit(const TBcd& Bcd, Integer k)
{
    const Byte b = Bcd.Fraction[k / 2];
    return k % 2 == 0 ? b >> 4 : b & 0x0F;
}

} // namespace

Integer BcdUsedPrecision(const TBcd& Bcd)
{
    const Integer n = DigitCount(Bcd);
    Integer first = 0;
    while (first < n && BcdDigit(Bcd, first) == 0)
        ++first;
    if (first == n)
        return 0;
    Integer last = n - 1;
    while (BcdDigit(Bcd, last) == 0)
        --last;
    return last - first + 1;
}

Integer BcdUsedScale(const TBcd& Bcd)
{
    // A record may hold more places than digits (0.0123 as three digits and
    // four places): the missing leading fraction zeros still count, so the
    // start is not clamped to the first stored digit.
    const Integer start = DigitCount(Bcd) - (Bcd.SignSpecialPlaces & 0x3F);
    for (Integer j = DigitCount(Bcd) - 1; j >= std::max<Integer>(start, 0); --j)
        if (BcdDigit(Bcd, j) != 0)
            return j - start + 1;
    return 0;
}

bool BcdHasNoFraction(const TBcd& Bcd)
{
    return BcdUsedScale(Bcd) == 0;
}

Integer CompareSQLTimeStamp(const TSQLTimeStamp& V1, const TSQLTimeStamp& V2)
{
    const UInt64 a[] = {V1.Year, V1.Month, V1.Day, V1.Hour, V1.Minute, V1.Second, V1.Fractions};
    const UInt64 b[] = {V2.Year, V2.Month, V2.Day, V2.Hour, V2.Minute, V2.Second, V2.Fractions};
    for (std::size_t i = 0; i < std::size(a); ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

// ---------------------------------------------------------------------------
// GUID text

bool TryStrToGUID(const String& S, TGUID& Guid)
{
    try {
        TGUID parsed{};
        if (!TryStringToGUID(S, parsed))
            return false;
        Guid = parsed;
        return true;
    } catch (const Exception&) {
        return false;
    }
}

// ---------------------------------------------------------------------------
// Unsigned 64-bit text

namespace {

int DigitValue(Char c, bool hex)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (hex && c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    if (hex && c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return -1;
}

} // namespace

bool TryStrToUInt64(const String& S, UInt64& Value)
{
    constexpr UInt64 maxValue = std::numeric_limits<UInt64>::max();
    Value = 0;
    const std::size_t n = S.size();
    std::size_t i = 0;
    while (i < n && S[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && S[i] == u'+') {
        ++i;
    } else if (i < n && S[i] == u'-') {
        negative = true;
        ++i;
    }
    bool hex = false;
    if (i < n && (S[i] == u'$' || S[i] == u'x' || S[i] == u'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < n && S[i] == u'0' && (S[i + 1] == u'x' || S[i + 1] == u'X')) {
        hex = true;
        i += 2;
    }
    if (i >= n)
        return false;
    for (; i < n; ++i) {
        const int d = DigitValue(S[i], hex);
        if (d < 0)
            return false;
        const auto ud = static_cast<UInt64>(d);
        if (hex) {
            if (Value > (maxValue >> 4))
                return false;
            Value = (Value << 4) | ud;
        } else {
            if (Value > (maxValue - ud) / 10)
                return false;
            Value = Value * 10 + ud;
        }
    }
    return !negative || Value == 0;
}

UInt64 StrToUInt64(const String& S)
{
    UInt64 value = 0;
    if (!TryStrToUInt64(S, value))
        throw EConvertError(u"''%s'' is not a valid integer value", {S});
    return value;
}

// ---------------------------------------------------------------------------
// Pointers and class tests

Integer ComparePtr(const void* P1, const void* P2)
{
    const auto a = reinterpret_cast<NativeUInt>(P1);
    const auto b = reinterpret_cast<NativeUInt>(P2);
    return a > b ? 1 : (a < b ? -1 : 0);
}

namespace {

// Walks the class and its ancestors as the C++ ABI records them.
template <class Pred>
bool AnyAncestor(const std::type_info* t, Pred pred)
{
    if (!t)
        return false;
    if (pred(*t))
        return true;
    if (const auto* si = dynamic_cast<const abi::__si_class_type_info*>(t))
        return AnyAncestor(si->__base_type, pred);
    if (const auto* vmi = dynamic_cast<const abi::__vmi_class_type_info*>(t)) {
        for (unsigned i = 0; i < vmi->__base_count; ++i)
            if (AnyAncestor(vmi->__base_info[i].__base_type, pred))
                return true;
    }
    return false;
}

} // namespace

bool IsClassByType(const TObject* Obj, TClass Cls)
{
    if (!Obj || !Cls)
        return false;
    return AnyAncestor(&typeid(*Obj), [Cls](const std::type_info& t) { return t == *Cls; });
}

bool IsClassByName(const TObject* Obj, TClass Cls)
{
    if (!Obj || !Cls)
        return false;
    const char* name = Cls->name();
    return AnyAncestor(&typeid(*Obj), [name](const std::type_info& t) { return std::strcmp(t.name(), name) == 0; });
}

namespace {

#if defined(__PIC__) && !defined(__PIE__)
constexpr TIsClassFunc DefaultIsClassFunc = IsClassByName;
#else
constexpr TIsClassFunc DefaultIsClassFunc = IsClassByType;
#endif

// Constant-initialized: valid before any constructor of another unit runs,
// and trivially destructible, so still valid while the process exits.
std::atomic<TIsClassFunc> IsClassHook{DefaultIsClassFunc};

} // namespace

TIsClassFunc GetIsClassFunc()
{
    return IsClassHook.load(std::memory_order_acquire);
}

void SetIsClassFunc(TIsClassFunc Func)
{
    IsClassHook.store(Func ? Func : DefaultIsClassFunc, std::memory_order_release);
}
