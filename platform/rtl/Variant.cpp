#include "rtl/Variant.h"

#include "rtl/CodePages.h"
#include "rtl/DateUtils.h"
#include "rtl/StrUtils.h"
#include "rtl/VariantSupport.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

using kvx_rtl_detail::Int128;

namespace {

constexpr TVarType kVarFMTBcd = 0x010F;
constexpr TVarType kVarSQLTimeStamp = 0x0110;

} // namespace

TVarType VarFMTBcd() { return kVarFMTBcd; }
TVarType VarSQLTimeStamp() { return kVarSQLTimeStamp; }

// ---- Arrays -----------------------------------------------------------------

struct TVarArrayData {
    TVarType ElementType = varVariant;
    std::vector<Integer> Lows;
    std::vector<Integer> Counts;
    std::vector<Byte> Raw;     // fixed-size element kinds
    std::vector<String> Texts; // varOleStr
    std::vector<Variant> Items; // varVariant
    int LockCount = 0;

    std::size_t ElementCount() const
    {
        std::size_t n = 1;
        for (Integer c : Counts) n *= std::size_t(c);
        return n;
    }
};

TVarArrayRef::TVarArrayRef() = default;
TVarArrayRef::TVarArrayRef(std::unique_ptr<TVarArrayData> data) : data_(std::move(data)) {}
TVarArrayRef::TVarArrayRef(const TVarArrayRef& other)
    : data_(other.data_ ? std::make_unique<TVarArrayData>(*other.data_) : nullptr)
{
    if (data_) data_->LockCount = 0;
}
TVarArrayRef::TVarArrayRef(TVarArrayRef&& other) noexcept = default;
TVarArrayRef& TVarArrayRef::operator=(const TVarArrayRef& other)
{
    if (this != &other) *this = TVarArrayRef(other);
    return *this;
}
TVarArrayRef& TVarArrayRef::operator=(TVarArrayRef&& other) noexcept = default;
TVarArrayRef::~TVarArrayRef() = default;

struct VariantAccess {
    static const Variant::Payload& Payload(const Variant& v) { return v.v_; }
    static Variant Make(TVarType vt, Variant::Payload p) { return Variant(vt, std::move(p)); }
};

namespace {

using Payload = Variant::Payload;

Variant Make(TVarType vt, Payload p) { return VariantAccess::Make(vt, std::move(p)); }

const Payload& P(const Variant& v) { return VariantAccess::Payload(v); }

Int64 I(const Variant& v) { return std::get<Int64>(P(v)); }
UInt64 U(const Variant& v) { return std::get<UInt64>(P(v)); }
double D(const Variant& v) { return std::get<double>(P(v)); }

TVarArrayData* ArrayOf(const Variant& v)
{
    if (!v.IsArray()) throw EVariantNotAnArrayError(u"Variant is not an array");
    return std::get<TVarArrayRef>(P(v)).Get();
}

[[noreturn]] void CastError(TVarType from, TVarType to)
{
    throw EVariantTypeCastError(u"Could not convert variant of type (%s) into type (%s)",
                                {VarTypeAsText(from), VarTypeAsText(to)});
}

[[noreturn]] void OverflowError(TVarType from, TVarType to)
{
    throw EVariantOverflowError(u"Overflow while converting variant of type (%s) into type (%s)",
                                {VarTypeAsText(from), VarTypeAsText(to)});
}

[[noreturn]] void InvalidOp() { throw EVariantInvalidOpError(u"Invalid variant operation"); }

bool IsExtension(TVarType vt) { return vt == kVarFMTBcd || vt == kVarSQLTimeStamp; }

// The extension kinds convert through numbers, texts and dates only; with
// the other kinds there is no conversion to name.
void CheckExtensionCast(TVarType from, TVarType to)
{
    if (!IsExtension(from) && !IsExtension(to)) return;
    auto foreign = [](TVarType vt) {
        return vt == varUnknown || vt == varDispatch || vt == varError || (vt & (varArray | varByRef)) != 0;
    };
    if (foreign(from) || foreign(to)) throw EVariantTypeCastError(u"Invalid variant type conversion");
}

bool IsTextType(TVarType vt) { return vt == varOleStr || vt == varString || vt == varUString; }

bool IsSignedInt(TVarType vt)
{
    switch (vt) {
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord: case varLongWord:
    case varInt64: case varError:
        return true;
    default:
        return false;
    }
}

// The text of a text variant as UTF-16.
String TextOf(const Variant& v)
{
    if (v.VarType() == varString) return AnsiToString(std::get<AnsiString>(P(v)));
    return std::get<String>(P(v));
}

// Whole number nearest to d, halves to even; false when outside [lo, hi].
bool RoundToInt64(double d, Int64 lo, Int64 hi, Int64& out)
{
    if (!std::isfinite(d)) return false;
    double r = std::nearbyint(d);
    if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return false;
    Int64 v = Int64(r);
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

// ---- Conversions --------------------------------------------------------------

TDateTime ToDate(const Variant& v, TVarType target);
double ToDouble(const Variant& v, TVarType target);

// Signed whole numbers within [lo, hi].
Int64 ToInt64(const Variant& v, TVarType target, Int64 lo, Int64 hi)
{
    TVarType vt = v.VarType();
    Int64 r = 0;
    bool ok = true;
    if (vt == varEmpty) return 0;
    if (IsSignedInt(vt) && vt != varError) {
        r = I(v);
    } else if (vt == varBoolean) {
        r = I(v) ? -1 : 0;
    } else if (vt == varUInt64) {
        ok = U(v) <= UInt64(INT64_MAX);
        r = Int64(U(v));
    } else if (vt == varSingle || vt == varDouble || vt == varDate) {
        ok = RoundToInt64(D(v), lo, hi, r);
    } else if (vt == varCurrency) {
        r = Currency::FromScaled(I(v)).Round();
    } else if (vt == kVarFMTBcd) {
        try {
            r = BcdToInt64(std::get<TBcd>(P(v)));
        } catch (const EBcdOverflowException&) {
            ok = false;
        }
    } else if (vt == kVarSQLTimeStamp) {
        ok = RoundToInt64(ToDate(v, target), lo, hi, r);
    } else if (IsTextType(vt)) {
        String s = TextOf(v);
        double d;
        if (!TryStrToInt64(s, r)) {
            if (!TryStrToFloat(s, d)) CastError(vt, target);
            ok = RoundToInt64(d, lo, hi, r);
        }
    } else {
        CastError(vt, target);
    }
    if (!ok || r < lo || r > hi) OverflowError(vt, target);
    return r;
}

UInt64 ToUInt64(const Variant& v)
{
    TVarType vt = v.VarType();
    if (vt == varUInt64) return U(v);
    if (IsTextType(vt)) {
        String s = Trim(TextOf(v));
        // Texts beyond the signed range are read as unsigned decimals.
        kvx_rtl_detail::DecimalNumber n;
        Int128 x;
        if (kvx_rtl_detail::ParseDecimal(s, FormatSettings().DecimalSeparator, true, n) &&
            kvx_rtl_detail::DecimalToScaledInt(n, 0, x)) {
            if (x < 0 || x > Int128(UINT64_MAX)) OverflowError(vt, varUInt64);
            return UInt64(x);
        }
        Int64 r = ToInt64(v, varUInt64, 0, INT64_MAX);
        return UInt64(r);
    }
    if (vt == kVarFMTBcd) {
        // The upper half of the unsigned range lies beyond BcdToInt64.
        kvx_rtl_detail::DecimalNumber n;
        Int128 x;
        if (!kvx_rtl_detail::ParseDecimal(BcdToStr(std::get<TBcd>(P(v)), TFormatSettings::Invariant()), u'.', false,
                                          n) ||
            !kvx_rtl_detail::DecimalToScaledInt(n, 0, x) || x < 0 || x > Int128(UINT64_MAX))
            OverflowError(vt, varUInt64);
        return UInt64(x);
    }
    if (vt == varSingle || vt == varDouble || vt == varDate) {
        double d = std::nearbyint(D(v));
        if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0) OverflowError(vt, varUInt64);
        return UInt64(d);
    }
    return UInt64(ToInt64(v, varUInt64, 0, INT64_MAX));
}

double ToDouble(const Variant& v, TVarType target)
{
    TVarType vt = v.VarType();
    switch (vt) {
    case varEmpty: return 0;
    case varSingle: case varDouble: case varDate: return D(v);
    case varBoolean: return I(v) ? -1 : 0;
    case varUInt64: return double(U(v));
    case varCurrency: return Currency::FromScaled(I(v)).ToDouble();
    default: break;
    }
    if (IsSignedInt(vt) && vt != varError) return double(I(v));
    if (vt == kVarFMTBcd) return BcdToDouble(std::get<TBcd>(P(v)));
    if (vt == kVarSQLTimeStamp) return ToDate(v, target);
    if (IsTextType(vt)) {
        double d;
        if (TryStrToFloat(TextOf(v), d)) return d;
    }
    CastError(vt, target);
}

Currency ToCurrency(const Variant& v)
{
    TVarType vt = v.VarType();
    Currency c;
    if (vt == varCurrency) return Currency::FromScaled(I(v));
    if (vt == varEmpty) return Currency();
    if ((IsSignedInt(vt) && vt != varError) || vt == varBoolean || vt == varUInt64) {
        Int64 whole = ToInt64(v, varCurrency, INT64_MIN, INT64_MAX);
        if (whole < -922337203685477 || whole > 922337203685477) OverflowError(vt, varCurrency);
        return Currency::FromInt64(whole);
    }
    if (vt == kVarFMTBcd) {
        if (!BCDToCurr(std::get<TBcd>(P(v)), c)) OverflowError(vt, varCurrency);
        return c;
    }
    if (IsTextType(vt)) {
        if (TryStrToCurr(TextOf(v), c)) return c;
        double d;
        if (!TryStrToFloat(TextOf(v), d)) CastError(vt, varCurrency);
        if (!TryFloatToCurr(d, c)) OverflowError(vt, varCurrency);
        return c;
    }
    double d = ToDouble(v, varCurrency);
    if (!TryFloatToCurr(d, c)) OverflowError(vt, varCurrency);
    return c;
}

bool ToBoolean(const Variant& v)
{
    TVarType vt = v.VarType();
    if (vt == varBoolean) return I(v) != 0;
    if (vt == varEmpty) return false;
    if (IsTextType(vt)) {
        bool b;
        if (TryStrToBool(TextOf(v), b)) return b;
        CastError(vt, varBoolean);
    }
    if (IsSignedInt(vt) && vt != varError) return I(v) != 0;
    if (vt == varUInt64) return U(v) != 0;
    if (vt == varCurrency) return I(v) != 0;
    if (vt == kVarFMTBcd) return BcdCompare(std::get<TBcd>(P(v)), IntegerToBcd(0)) != 0;
    return ToDouble(v, varBoolean) != 0;
}

TDateTime ToDate(const Variant& v, TVarType target)
{
    TVarType vt = v.VarType();
    if (vt == varDate) return D(v);
    if (vt == kVarSQLTimeStamp) {
        try {
            return SQLTimeStampToDateTime(std::get<TSQLTimeStamp>(P(v)));
        } catch (const ESQLTimeStampException&) {
            CastError(vt, target);
        }
    }
    if (IsTextType(vt)) {
        TDateTime d;
        if (TryStrToDateTime(TextOf(v), d)) return d;
        CastError(vt, target);
    }
    return ToDouble(v, target);
}

String ToText(const Variant& v, TVarType target)
{
    TVarType vt = v.VarType();
    switch (vt) {
    case varEmpty: return String();
    case varBoolean: return I(v) ? u"True" : u"False";
    case varUInt64: return UIntToStr(U(v));
    case varSingle: return FloatToStrF(D(v), ffGeneral, 7, 0);
    case varDouble: return FloatToStr(D(v));
    case varCurrency: return CurrToStr(Currency::FromScaled(I(v)));
    case varOleStr: case varUString: return std::get<String>(P(v));
    case varString: return AnsiToString(std::get<AnsiString>(P(v)));
    case varDate:
        try {
            return DateTimeToStr(D(v));
        } catch (const EMathError&) {
            OverflowError(vt, target);
        }
    default: break;
    }
    if (IsSignedInt(vt) && vt != varError) return IntToStr(I(v));
    if (vt == kVarFMTBcd) return BcdToStr(std::get<TBcd>(P(v)));
    if (vt == kVarSQLTimeStamp) {
        try {
            return SQLTimeStampToStr(u"", std::get<TSQLTimeStamp>(P(v)));
        } catch (const EConvertError&) {
            CastError(vt, target);
        }
    }
    CastError(vt, target);
}

TBcd ToBcd(const Variant& v)
{
    TVarType vt = v.VarType();
    TBcd r;
    if (vt == kVarFMTBcd) return std::get<TBcd>(P(v));
    CheckExtensionCast(vt, kVarFMTBcd);
    if (vt == varEmpty) return IntegerToBcd(0);
    if (IsTextType(vt)) {
        if (TryStrToBcd(TextOf(v), r)) return r;
        CastError(vt, kVarFMTBcd);
    }
    if ((IsSignedInt(vt) && vt != varError) || vt == varBoolean)
        return IntegerToBcd(ToInt64(v, kVarFMTBcd, INT64_MIN, INT64_MAX));
    TFormatSettings invariant = TFormatSettings::Invariant();
    if (vt == varUInt64) return StrToBcd(UIntToStr(U(v)), invariant);
    if (vt == varCurrency) return StrToBcd(CurrToStr(Currency::FromScaled(I(v)), invariant), invariant);
    double d = ToDouble(v, kVarFMTBcd);
    try {
        return DoubleToBcd(d);
    } catch (const EBcdOverflowException&) {
        OverflowError(vt, kVarFMTBcd);
    } catch (const EBcdException&) {
        CastError(vt, kVarFMTBcd);
    }
}

TSQLTimeStamp ToSQLTimeStamp(const Variant& v)
{
    TVarType vt = v.VarType();
    if (vt == kVarSQLTimeStamp) return std::get<TSQLTimeStamp>(P(v));
    CheckExtensionCast(vt, kVarSQLTimeStamp);
    if (vt == varEmpty) return NullSQLTimeStamp;
    if (IsTextType(vt)) {
        TSQLTimeStamp ts;
        if (TryStrToSQLTimeStamp(TextOf(v), ts)) return ts;
        CastError(vt, kVarSQLTimeStamp);
    }
    double d = ToDate(v, kVarSQLTimeStamp);
    try {
        return DateTimeToSQLTimeStamp(d);
    } catch (const EConvertError&) {
        OverflowError(vt, kVarSQLTimeStamp);
    }
}

std::size_t ElementSize(TVarType et)
{
    switch (et) {
    case varShortInt: case varByte: return 1;
    case varSmallint: case varWord: case varBoolean: return 2;
    case varInteger: case varLongWord: case varSingle: case varError: return 4;
    case varDouble: case varDate: case varCurrency: case varInt64: case varUInt64: return 8;
    default: return 0;
    }
}

bool ValidElementType(TVarType et) { return ElementSize(et) != 0 || et == varOleStr || et == varVariant; }

std::size_t LinearIndex(const TVarArrayData& a, std::initializer_list<Integer> indices)
{
    if (indices.size() != a.Counts.size())
        throw EVariantBadIndexError(u"Variant or safe array index out of bounds");
    std::size_t idx = 0, stride = 1, d = 0;
    for (Integer i : indices) {
        Int64 off = Int64(i) - a.Lows[d];
        if (off < 0 || off >= a.Counts[d]) throw EVariantBadIndexError(u"Variant or safe array index out of bounds");
        idx += std::size_t(off) * stride;
        stride *= std::size_t(a.Counts[d]);
        ++d;
    }
    return idx;
}

Variant MakeArray(const Integer* bounds, std::size_t n, TVarType et)
{
    if (n == 0 || n % 2 != 0 || !ValidElementType(et))
        throw EVariantArrayCreateError(u"Error creating variant or safe array");
    auto data = std::make_unique<TVarArrayData>();
    data->ElementType = et;
    std::size_t total = 1;
    for (std::size_t i = 0; i < n; i += 2) {
        Int64 count = Int64(bounds[i + 1]) - bounds[i] + 1;
        if (count < 0 || count > INT32_MAX) throw EVariantArrayCreateError(u"Error creating variant or safe array");
        data->Lows.push_back(bounds[i]);
        data->Counts.push_back(Integer(count));
        total *= std::size_t(count);
        if (total > (std::size_t(1) << 31)) throw EVariantArrayCreateError(u"Error creating variant or safe array");
    }
    try {
        if (et == varOleStr) data->Texts.resize(total);
        else if (et == varVariant) data->Items.resize(total);
        else data->Raw.assign(total * ElementSize(et), 0);
    } catch (const std::bad_alloc&) {
        // Bounds the memory cannot hold fail like any other bad bounds.
        throw EVariantArrayCreateError(u"Error creating variant or safe array");
    }
    return Make(TVarType(varArray | et), TVarArrayRef(std::move(data)));
}

Variant ConvertTo(const Variant& v, TVarType vt);

Variant GetElement(const TVarArrayData& a, std::size_t i)
{
    TVarType et = a.ElementType;
    if (et == varOleStr) return Variant::FromOleStr(a.Texts[i]);
    if (et == varVariant) return a.Items[i];
    const Byte* p = a.Raw.data() + i * ElementSize(et);
    auto load = [p](auto x) {
        std::memcpy(&x, p, sizeof x);
        return x;
    };
    switch (et) {
    case varShortInt: return Make(et, Int64(load(std::int8_t())));
    case varByte: return Make(et, Int64(load(std::uint8_t())));
    case varSmallint: return Make(et, Int64(load(std::int16_t())));
    case varWord: return Make(et, Int64(load(std::uint16_t())));
    case varBoolean: return Variant(load(std::int16_t()) != 0);
    case varInteger: return Make(et, Int64(load(std::int32_t())));
    case varError: return Make(et, Int64(load(std::int32_t())));
    case varLongWord: return Make(et, Int64(load(std::uint32_t())));
    case varSingle: return Make(et, double(load(float())));
    case varDouble: case varDate: return Make(et, load(double()));
    case varCurrency: case varInt64: return Make(et, load(Int64()));
    case varUInt64: return Make(et, load(UInt64()));
    default: InvalidOp();
    }
}

void PutElement(TVarArrayData& a, std::size_t i, const Variant& value)
{
    TVarType et = a.ElementType;
    if (et == varVariant) {
        a.Items[i] = value;
        return;
    }
    Variant c = ConvertTo(value, et);
    if (et == varOleStr) {
        a.Texts[i] = std::get<String>(P(c));
        return;
    }
    Byte* p = a.Raw.data() + i * ElementSize(et);
    auto store = [p](auto x) { std::memcpy(p, &x, sizeof x); };
    switch (et) {
    case varShortInt: store(std::int8_t(I(c))); break;
    case varByte: store(std::uint8_t(I(c))); break;
    case varSmallint: store(std::int16_t(I(c))); break;
    case varWord: store(std::uint16_t(I(c))); break;
    case varBoolean: store(std::int16_t(I(c) ? -1 : 0)); break;
    case varInteger: case varError: store(std::int32_t(I(c))); break;
    case varLongWord: store(std::uint32_t(I(c))); break;
    case varSingle: store(float(D(c))); break;
    case varDouble: case varDate: store(D(c)); break;
    case varCurrency: case varInt64: store(I(c)); break;
    case varUInt64: store(U(c)); break;
    default: InvalidOp();
    }
}

Variant ConvertTo(const Variant& v, TVarType vt)
{
    TVarType from = v.VarType();
    if (from == vt) return v;
    if (vt == varEmpty) return Variant();
    if (vt == varNull) return Null();
    CheckExtensionCast(from, vt);
    if ((from & varArray) || (vt & varArray)) CastError(from, vt);
    if (from == varNull) CastError(from, vt);
    switch (vt) {
    case varSmallint: return Make(vt, ToInt64(v, vt, INT16_MIN, INT16_MAX));
    case varInteger: return Make(vt, ToInt64(v, vt, INT32_MIN, INT32_MAX));
    case varShortInt: return Make(vt, ToInt64(v, vt, INT8_MIN, INT8_MAX));
    case varByte: return Make(vt, ToInt64(v, vt, 0, UINT8_MAX));
    case varWord: return Make(vt, ToInt64(v, vt, 0, UINT16_MAX));
    case varLongWord: return Make(vt, ToInt64(v, vt, 0, UINT32_MAX));
    case varInt64: return Make(vt, ToInt64(v, vt, INT64_MIN, INT64_MAX));
    case varUInt64: return Make(vt, ToUInt64(v));
    case varSingle: {
        double d = ToDouble(v, vt);
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) OverflowError(from, vt);
        return Make(vt, double(float(d)));
    }
    case varDouble: return Make(vt, ToDouble(v, vt));
    case varCurrency: return Make(vt, ToCurrency(v).GetScaled());
    case varDate: return Make(vt, ToDate(v, vt));
    case varBoolean: return Variant(ToBoolean(v));
    case varOleStr: case varUString: return Make(vt, ToText(v, vt));
    case varString: return Make(vt, StringToAnsi(ToText(v, vt)));
    case varUnknown: case varDispatch:
        if (from == varEmpty) return Make(vt, IInterfacePtr());
        if (from == varUnknown || from == varDispatch) return Make(vt, std::get<IInterfacePtr>(P(v)));
        CastError(from, vt);
    default: break;
    }
    if (vt == kVarFMTBcd) return VarFMTBcdCreate(ToBcd(v));
    if (vt == kVarSQLTimeStamp) return VarSQLTimeStampCreate(ToSQLTimeStamp(v));
    if (vt == varError || vt == varVariant) CastError(from, vt);
    throw EVariantBadVarTypeError(u"Invalid variant type");
}

} // namespace

// ---- Variant --------------------------------------------------------------------

Variant::Variant(bool v) : vt_(varBoolean), v_(Int64(v ? 1 : 0)) {}
Variant::Variant(signed char v) : vt_(varShortInt), v_(Int64(v)) {}
Variant::Variant(unsigned char v) : vt_(varByte), v_(Int64(v)) {}
Variant::Variant(short v) : vt_(varSmallint), v_(Int64(v)) {}
Variant::Variant(unsigned short v) : vt_(varWord), v_(Int64(v)) {}
Variant::Variant(int v) : vt_(varInteger), v_(Int64(v)) {}
Variant::Variant(unsigned int v) : vt_(varLongWord), v_(Int64(v)) {}
Variant::Variant(long v) : vt_(varInt64), v_(Int64(v)) {}
Variant::Variant(unsigned long v) : vt_(varUInt64), v_(UInt64(v)) {}
Variant::Variant(long long v) : vt_(varInt64), v_(Int64(v)) {}
Variant::Variant(unsigned long long v) : vt_(varUInt64), v_(UInt64(v)) {}
Variant::Variant(float v) : vt_(varSingle), v_(double(v)) {}
Variant::Variant(double v) : vt_(varDouble), v_(v) {}
Variant::Variant(Currency v) : vt_(varCurrency), v_(v.GetScaled()) {}
Variant::Variant(Char v) : vt_(varUString), v_(String(1, v)) {}
Variant::Variant(const Char* v) : vt_(varUString), v_(String(v ? v : u"")) {}
Variant::Variant(StringView v) : vt_(varUString), v_(String(v)) {}
Variant::Variant(const String& v) : vt_(varUString), v_(v) {}
Variant::Variant(String&& v) : vt_(varUString), v_(std::move(v)) {}
Variant::Variant(const AnsiString& v) : vt_(varString), v_(v) {}
Variant::Variant(IInterfacePtr v) : vt_(varUnknown), v_(std::move(v)) {}

Variant::Variant(const TBytes& v)
{
    Integer bounds[2] = {0, Integer(v.size()) - 1};
    *this = MakeArray(bounds, 2, varByte);
    if (!v.empty()) std::memcpy(ArrayOf(*this)->Raw.data(), v.data(), v.size());
}

Variant::Variant(Variant&& other) noexcept : vt_(other.vt_), v_(std::move(other.v_))
{
    other.vt_ = varEmpty;
    other.v_ = std::monostate();
}

void Variant::CheckNotLocked() const
{
    if (IsArray()) {
        const TVarArrayData* a = std::get<TVarArrayRef>(v_).Get();
        if (a && a->LockCount > 0) throw EVariantArrayLockedError(u"Variant or safe array is locked");
    }
}

Variant& Variant::operator=(const Variant& other)
{
    if (this == &other)
        return *this;
    CheckNotLocked();
    // A value that cannot own another variant (a number, a text, Null or
    // Empty) is assigned over in place: a text over a text keeps its
    // buffer, and nothing is copied twice. An array or an interface may
    // own the source itself: it is copied out before it is let go.
    if (!std::holds_alternative<TVarArrayRef>(v_) && !std::holds_alternative<IInterfacePtr>(v_)) {
        v_ = other.v_;
        vt_ = other.vt_;
        return *this;
    }
    Payload copy = other.v_;
    vt_ = other.vt_;
    v_ = std::move(copy);
    return *this;
}

Variant& Variant::operator=(Variant&& other)
{
    if (this != &other) {
        CheckNotLocked();
        vt_ = other.vt_;
        v_ = std::move(other.v_);
        other.vt_ = varEmpty;
        other.v_ = std::monostate();
    }
    return *this;
}

void Variant::Clear()
{
    CheckNotLocked();
    vt_ = varEmpty;
    v_ = std::monostate();
}

Variant Variant::FromOleStr(const String& v) { return Variant(varOleStr, v); }
Variant Variant::FromDateTime(TDateTime v) { return Variant(varDate, v); }
Variant Variant::FromDispatch(IInterfacePtr v) { return Variant(varDispatch, std::move(v)); }
Variant Variant::FromError(Integer code) { return Variant(varError, Int64(code)); }
Variant Variant::FromByRef(void* p) { return Variant(varByRef, p); }

Integer Variant::AsInteger() const { return Integer(ToInt64(*this, varInteger, INT32_MIN, INT32_MAX)); }
Int64 Variant::AsInt64() const
{
    if (vt_ == varNull) CastError(vt_, varInt64);
    return ToInt64(*this, varInt64, INT64_MIN, INT64_MAX);
}
UInt64 Variant::AsUInt64() const
{
    if (vt_ == varNull) CastError(vt_, varUInt64);
    return ToUInt64(*this);
}
double Variant::AsDouble() const { return ToDouble(*this, varDouble); }
Currency Variant::AsCurrency() const
{
    if (vt_ == varNull) CastError(vt_, varCurrency);
    return ToCurrency(*this);
}
bool Variant::AsBoolean() const
{
    if (vt_ == varNull) CastError(vt_, varBoolean);
    return ToBoolean(*this);
}
String Variant::AsString() const { return ToText(*this, varUString); }
const String* Variant::HeldText() const
{
    return vt_ == varUString || vt_ == varOleStr ? &std::get<String>(v_) : nullptr;
}
AnsiString Variant::AsAnsiString() const
{
    // 8-bit text keeps its bytes, even those the code page cannot map back.
    if (vt_ == varString) return std::get<AnsiString>(v_);
    return StringToAnsi(ToText(*this, varString));
}
TDateTime Variant::AsDateTime() const
{
    if (vt_ == varNull) CastError(vt_, varDate);
    return ToDate(*this, varDate);
}
TBcd Variant::AsBcd() const
{
    if (vt_ == varNull) CastError(vt_, kVarFMTBcd);
    return ToBcd(*this);
}
TSQLTimeStamp Variant::AsSQLTimeStamp() const
{
    if (vt_ == varNull) CastError(vt_, kVarSQLTimeStamp);
    return ToSQLTimeStamp(*this);
}
IInterfacePtr Variant::AsInterface() const
{
    if (vt_ == varEmpty) return nullptr;
    if (vt_ == varUnknown || vt_ == varDispatch) return std::get<IInterfacePtr>(v_);
    CheckExtensionCast(vt_, varUnknown);
    CastError(vt_, varUnknown);
}
void* Variant::AsByRef() const
{
    if (vt_ != varByRef) CastError(vt_, varByRef);
    return std::get<void*>(v_);
}
TBytes Variant::AsBytes() const
{
    if (vt_ != (varArray | varByte)) CastError(vt_, varArray | varByte);
    const TVarArrayData* a = ArrayOf(*this);
    if (a->Counts.size() != 1) CastError(vt_, varArray | varByte);
    return TBytes(a->Raw.begin(), a->Raw.end());
}

// ---- Free functions -------------------------------------------------------------

Variant Null() { return Make(varNull, std::monostate()); }
Variant Unassigned() { return Variant(); }

TVarType VarType(const Variant& v) { return v.VarType(); }
bool VarIsNull(const Variant& v) { return v.IsNull(); }
bool VarIsEmpty(const Variant& v) { return v.IsEmpty(); }
bool VarIsType(const Variant& v, TVarType vt) { return v.VarType() == vt; }
bool VarIsArray(const Variant& v) { return v.IsArray(); }
bool VarIsStr(const Variant& v) { return IsTextType(v.VarType()); }

bool VarIsOrdinal(const Variant& v)
{
    TVarType vt = v.VarType();
    return (IsSignedInt(vt) && vt != varError) || vt == varUInt64 || vt == varBoolean;
}

bool VarIsFloat(const Variant& v)
{
    TVarType vt = v.VarType();
    return vt == varSingle || vt == varDouble || vt == varCurrency;
}

bool VarIsNumeric(const Variant& v) { return VarIsOrdinal(v) || VarIsFloat(v) || v.VarType() == kVarFMTBcd; }

String VarTypeAsText(TVarType vt)
{
    String name;
    switch (vt & varTypeMask) {
    case varEmpty: name = u"Empty"; break;
    case varNull: name = u"Null"; break;
    case varSmallint: name = u"Smallint"; break;
    case varInteger: name = u"Integer"; break;
    case varSingle: name = u"Single"; break;
    case varDouble: name = u"Double"; break;
    case varCurrency: name = u"Currency"; break;
    case varDate: name = u"Date"; break;
    case varOleStr: name = u"OleStr"; break;
    case varDispatch: name = u"Dispatch"; break;
    case varError: name = u"Error"; break;
    case varBoolean: name = u"Boolean"; break;
    case varVariant: name = u"Variant"; break;
    case varUnknown: name = u"Unknown"; break;
    case varShortInt: name = u"ShortInt"; break;
    case varByte: name = u"Byte"; break;
    case varWord: name = u"Word"; break;
    case varLongWord: name = u"LongWord"; break;
    case varInt64: name = u"Int64"; break;
    case varUInt64: name = u"UInt64"; break;
    case varString: name = u"String"; break;
    case varUString: name = u"UnicodeString"; break;
    case kVarFMTBcd: name = u"FMTBcdVariantType"; break;
    case kVarSQLTimeStamp: name = u"SQLTimeStampVariantType"; break;
    default: name = u"$" + IntToHex(Integer(vt & varTypeMask), 4); break;
    }
    if (vt & varArray) name = u"Array " + name;
    if (vt & varByRef) name = u"Ref " + name;
    return name;
}

Variant VarAsType(const Variant& v, TVarType vt) { return ConvertTo(v, vt); }

String VarToStr(const Variant& v)
{
    if (v.IsNull()) return String();
    return ToText(v, varUString);
}

String VarToStrDef(const Variant& v, const String& def)
{
    if (v.IsNull() || v.IsEmpty()) return def;
    return ToText(v, varUString);
}

Variant VarFromDateTime(TDateTime v) { return Variant::FromDateTime(v); }

TDateTime VarToDateTime(const Variant& v) { return v.AsDateTime(); }

Variant VarAsError(Integer code) { return Variant::FromError(code); }

Variant VarFMTBcdCreate(const TBcd& v) { return Make(kVarFMTBcd, v); }

Variant VarFMTBcdCreate(StringView text, Word precision, Word scale)
{
    TBcd value = StrToBcd(text), out;
    if (!NormalizeBcd(value, out, precision, scale)) throw EBcdOverflowException(u"BCD overflow");
    return Make(kVarFMTBcd, out);
}

bool VarIsFMTBcd(const Variant& v) { return v.VarType() == kVarFMTBcd; }

TBcd VarToBcd(const Variant& v) { return v.AsBcd(); }

Variant VarSQLTimeStampCreate(const TSQLTimeStamp& v) { return Make(kVarSQLTimeStamp, v); }

Variant VarSQLTimeStampCreate(TDateTime v) { return Make(kVarSQLTimeStamp, DateTimeToSQLTimeStamp(v)); }

Variant VarSQLTimeStampCreate(StringView text) { return Make(kVarSQLTimeStamp, StrToSQLTimeStamp(text)); }

bool VarIsSQLTimeStamp(const Variant& v) { return v.VarType() == kVarSQLTimeStamp; }

TSQLTimeStamp VarToSQLTimeStamp(const Variant& v) { return v.AsSQLTimeStamp(); }

// ---- Array functions ------------------------------------------------------------

Variant VarArrayCreate(std::initializer_list<Integer> bounds, TVarType elementType)
{
    return MakeArray(bounds.begin(), bounds.size(), elementType);
}

Variant VarArrayCreate(const std::vector<Integer>& bounds, TVarType elementType)
{
    return MakeArray(bounds.data(), bounds.size(), elementType);
}

Variant VarArrayOf(std::initializer_list<Variant> values) { return VarArrayOf(std::vector<Variant>(values)); }

Variant VarArrayOf(const std::vector<Variant>& values)
{
    Integer bounds[2] = {0, Integer(values.size()) - 1};
    Variant r = MakeArray(bounds, 2, varVariant);
    ArrayOf(r)->Items = values;
    return r;
}

Integer VarArrayDimCount(const Variant& v)
{
    if (!v.IsArray()) return 0;
    return Integer(ArrayOf(v)->Counts.size());
}

Integer VarArrayLowBound(const Variant& v, Integer dim)
{
    const TVarArrayData* a = ArrayOf(v);
    if (dim < 1 || dim > Integer(a->Counts.size()))
        throw EVariantBadIndexError(u"Variant or safe array index out of bounds");
    return a->Lows[std::size_t(dim - 1)];
}

Integer VarArrayHighBound(const Variant& v, Integer dim)
{
    const TVarArrayData* a = ArrayOf(v);
    if (dim < 1 || dim > Integer(a->Counts.size()))
        throw EVariantBadIndexError(u"Variant or safe array index out of bounds");
    return a->Lows[std::size_t(dim - 1)] + a->Counts[std::size_t(dim - 1)] - 1;
}

void* VarArrayLock(Variant& v)
{
    TVarArrayData* a = ArrayOf(v);
    ++a->LockCount;
    if (a->ElementType == varOleStr) return a->Texts.data();
    if (a->ElementType == varVariant) return a->Items.data();
    return a->Raw.data();
}

void VarArrayUnlock(Variant& v)
{
    TVarArrayData* a = ArrayOf(v);
    if (a->LockCount == 0) throw EVariantUnexpectedError(u"Unexpected variant error");
    --a->LockCount;
}

Variant VarArrayGet(const Variant& v, std::initializer_list<Integer> indices)
{
    const TVarArrayData* a = ArrayOf(v);
    return GetElement(*a, LinearIndex(*a, indices));
}

void VarArrayPut(Variant& v, const Variant& value, std::initializer_list<Integer> indices)
{
    TVarArrayData* a = ArrayOf(v);
    PutElement(*a, LinearIndex(*a, indices), value);
}

// ---- Comparison -----------------------------------------------------------------

namespace {

enum class Cat { Empty, Null, Bool, Int, UInt, Float, Curr, Date, Text, Bcd, Stamp, Other };

Cat CatOf(const Variant& v)
{
    TVarType vt = v.VarType();
    if (vt & (varArray | varByRef)) return Cat::Other;
    switch (vt) {
    case varEmpty: return Cat::Empty;
    case varNull: return Cat::Null;
    case varBoolean: return Cat::Bool;
    case varUInt64: return Cat::UInt;
    case varSingle: case varDouble: return Cat::Float;
    case varCurrency: return Cat::Curr;
    case varDate: return Cat::Date;
    case varOleStr: case varString: case varUString: return Cat::Text;
    case kVarFMTBcd: return Cat::Bcd;
    case kVarSQLTimeStamp: return Cat::Stamp;
    default: break;
    }
    if (IsSignedInt(vt) && vt != varError) return Cat::Int;
    return Cat::Other;
}

template <class T> int Sign3(T a, T b) { return a < b ? -1 : (b < a ? 1 : 0); }

// A NaN is neither below, above nor equal to anything.
constexpr int kUnordered = 2;

int CompareDoubles(double x, double y)
{
    if (std::isnan(x) || std::isnan(y)) return kUnordered;
    return Sign3(x, y);
}

// A decimal against a floating value: decimals hold at most 64 whole digits,
// so a double beyond that (or infinite) is decided by its sign alone rather
// than by a decimal conversion that cannot hold it.
int CompareBcdWithFloat(const TBcd& x, double y)
{
    if (std::isnan(y)) return kUnordered;
    if (!(std::fabs(y) < 1e64)) return y > 0 ? -1 : 1;
    return BcdCompare(x, DoubleToBcd(y));
}

// A text read as a number: a whole number when it is one, else a double.
Variant TextAsNumber(const Variant& v)
{
    String s = TextOf(v);
    Int64 i;
    if (TryStrToInt64(s, i)) return Variant(i);
    double d;
    if (TryStrToFloat(s, d)) return Variant(d);
    CastError(v.VarType(), varDouble);
}

// Exact value of a whole number or currency as ten-thousandths.
Int128 Scaled(const Variant& v, Cat c)
{
    if (c == Cat::Curr) return I(v);
    if (c == Cat::UInt) return Int128(U(v)) * 10000;
    if (c == Cat::Bool) return I(v) ? -10000 : 0;
    return Int128(I(v)) * 10000;
}

int CompareStamps(const TSQLTimeStamp& a, const TSQLTimeStamp& b)
{
    const unsigned x[7] = {a.Year, a.Month, a.Day, a.Hour, a.Minute, a.Second, a.Fractions};
    const unsigned y[7] = {b.Year, b.Month, b.Day, b.Hour, b.Minute, b.Second, b.Fractions};
    for (int i = 0; i < 7; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

int CompareOrdered(const Variant& a, const Variant& b)
{
    Cat ca = CatOf(a), cb = CatOf(b);
    if (ca == Cat::Text && cb == Cat::Text) {
        int r = AnsiCompareStr(TextOf(a), TextOf(b));
        return r < 0 ? -1 : r > 0 ? 1 : 0;
    }
    if (ca == Cat::Text || cb == Cat::Text) {
        Cat other = ca == Cat::Text ? cb : ca;
        const Variant& text = ca == Cat::Text ? a : b;
        Variant converted;
        TBcd exact;
        if (other == Cat::Bool) converted = Variant(ToBoolean(text));
        else if (other == Cat::Date || other == Cat::Stamp) converted = Variant::FromDateTime(ToDate(text, varDate));
        // Read as a decimal where it is one, so that no digit is lost to a double.
        else if (other == Cat::Bcd && TryStrToBcd(TextOf(text), exact)) converted = VarFMTBcdCreate(exact);
        else converted = TextAsNumber(text);
        return ca == Cat::Text ? CompareOrdered(converted, b) : CompareOrdered(a, converted);
    }
    if (ca == Cat::Bool && cb == Cat::Bool) return Sign3(I(a) != 0, I(b) != 0);
    if (ca == Cat::Stamp && cb == Cat::Stamp)
        return CompareStamps(std::get<TSQLTimeStamp>(P(a)), std::get<TSQLTimeStamp>(P(b)));
    auto floating = [](Cat c) { return c == Cat::Float || c == Cat::Date || c == Cat::Stamp; };
    if (ca == Cat::Bcd && floating(cb)) return CompareBcdWithFloat(std::get<TBcd>(P(a)), ToDate(b, varDouble));
    if (cb == Cat::Bcd && floating(ca)) {
        int r = CompareBcdWithFloat(std::get<TBcd>(P(b)), ToDate(a, varDouble));
        return r == kUnordered ? r : -r;
    }
    if (floating(ca) || floating(cb)) return CompareDoubles(ToDate(a, varDouble), ToDate(b, varDouble));
    if (ca == Cat::Bcd || cb == Cat::Bcd) return BcdCompare(ToBcd(a), ToBcd(b));
    if (ca == Cat::Curr || cb == Cat::Curr || ca == Cat::Bool || cb == Cat::Bool)
        return Sign3(Scaled(a, ca), Scaled(b, cb));
    // Whole numbers, signed or unsigned.
    Int128 x = ca == Cat::UInt ? Int128(U(a)) : Int128(I(a));
    Int128 y = cb == Cat::UInt ? Int128(U(b)) : Int128(I(b));
    return Sign3(x, y);
}

} // namespace

TVariantRelationship VarCompareValue(const Variant& a, const Variant& b)
{
    Cat ca = CatOf(a), cb = CatOf(b);
    if (ca == Cat::Other || cb == Cat::Other) InvalidOp();
    if (ca == Cat::Null || cb == Cat::Null) return ca == cb ? vrEqual : vrNotEqual;
    if (ca == Cat::Empty || cb == Cat::Empty) {
        if (ca == cb) return vrEqual;
        return ca == Cat::Empty ? vrLessThan : vrGreaterThan;
    }
    int r = CompareOrdered(a, b);
    if (r == kUnordered) return vrNotEqual;
    return r < 0 ? vrLessThan : r > 0 ? vrGreaterThan : vrEqual;
}

bool operator==(const Variant& a, const Variant& b) { return VarCompareValue(a, b) == vrEqual; }
bool operator<(const Variant& a, const Variant& b) { return VarCompareValue(a, b) == vrLessThan; }
bool operator>(const Variant& a, const Variant& b) { return VarCompareValue(a, b) == vrGreaterThan; }

bool operator<=(const Variant& a, const Variant& b)
{
    TVariantRelationship r = VarCompareValue(a, b);
    return r == vrLessThan || r == vrEqual;
}

bool operator>=(const Variant& a, const Variant& b)
{
    TVariantRelationship r = VarCompareValue(a, b);
    return r == vrGreaterThan || r == vrEqual;
}

// ---- Arithmetic -----------------------------------------------------------------

namespace {

enum class Op { Add, Sub, Mul, Div, IntDiv, Mod, And, Or, Xor };

bool IsWide(TVarType vt) { return vt == varLongWord || vt == varInt64 || vt == varUInt64; }

// A whole-number result: Integer while both operands are narrow and the value
// fits, else Int64, else UInt64; EIntOverflow beyond.
Variant WholeResult(Int128 r, TVarType ta, TVarType tb)
{
    bool narrow = !IsWide(ta) && !IsWide(tb);
    if (narrow && r >= INT32_MIN && r <= INT32_MAX) return Variant(Integer(r));
    if (r >= Int128(INT64_MIN) && r <= Int128(INT64_MAX)) return Variant(Int64(r));
    if (r >= 0 && r <= Int128(UINT64_MAX)) return Variant(UInt64(r));
    throw EIntOverflow(u"Integer overflow");
}

// A text operand beside a packed decimal is read as a decimal where it is
// one, so that no digit is lost to a double; otherwise as a number.
Variant TextOperand(const Variant& text, Cat other)
{
    TBcd exact;
    if (other == Cat::Bcd && TryStrToBcd(TextOf(text), exact)) return VarFMTBcdCreate(exact);
    return TextAsNumber(text);
}

Int128 WholeOf(const Variant& v)
{
    switch (CatOf(v)) {
    case Cat::UInt: return U(v);
    case Cat::Int: return I(v);
    case Cat::Bool: return I(v) ? -1 : 0;
    case Cat::Empty: return 0;
    default: return ToInt64(v, varInt64, INT64_MIN, INT64_MAX);
    }
}

double CheckedFloat(double r, double x, double y)
{
    if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) throw EOverflow(u"Floating point overflow");
    return r;
}

Variant Arith(const Variant& a0, const Variant& b0, Op op)
{
    Cat ca = CatOf(a0), cb = CatOf(b0);
    if (ca == Cat::Other || cb == Cat::Other) InvalidOp();
    if (ca == Cat::Null || cb == Cat::Null) return Null();
    if (op == Op::Add && (ca == Cat::Text || ca == Cat::Empty) && (cb == Cat::Text || cb == Cat::Empty) &&
        (ca == Cat::Text || cb == Cat::Text)) {
        TVarType ta = a0.VarType(), tb = b0.VarType();
        if ((ta == varString || ca == Cat::Empty) && (tb == varString || cb == Cat::Empty)) {
            // Two 8-bit texts join byte for byte.
            AnsiString r = ca == Cat::Text ? std::get<AnsiString>(P(a0)) : AnsiString();
            if (cb == Cat::Text) r += std::get<AnsiString>(P(b0));
            return Make(varString, std::move(r));
        }
        String s = (ca == Cat::Text ? TextOf(a0) : String()) + (cb == Cat::Text ? TextOf(b0) : String());
        TVarType rt = varUString;
        if ((ta == varOleStr || ca == Cat::Empty) && (tb == varOleStr || cb == Cat::Empty)) rt = varOleStr;
        return Make(rt, s);
    }
    if (op == Op::And || op == Op::Or || op == Op::Xor) {
        auto boolish = [](const Variant& v, Cat c) {
            return c == Cat::Bool ||
                   (c == Cat::Text && (SameText(TextOf(v), u"True") || SameText(TextOf(v), u"False")));
        };
        if (boolish(a0, ca) && boolish(b0, cb)) {
            bool x = ToBoolean(a0), y = ToBoolean(b0);
            return Variant(op == Op::And ? (x && y) : op == Op::Or ? (x || y) : (x != y));
        }
    }
    Variant a = ca == Cat::Text ? TextOperand(a0, cb) : a0;
    Variant b = cb == Cat::Text ? TextOperand(b0, ca) : b0;
    ca = CatOf(a);
    cb = CatOf(b);
    TVarType ta = a.VarType(), tb = b.VarType();

    if (op == Op::IntDiv || op == Op::Mod || op == Op::And || op == Op::Or || op == Op::Xor) {
        Int128 x = WholeOf(a), y = WholeOf(b);
        if (op == Op::And) return WholeResult(x & y, ta, tb);
        if (op == Op::Or) return WholeResult(x | y, ta, tb);
        if (op == Op::Xor) return WholeResult(x ^ y, ta, tb);
        if (y == 0) throw EDivByZero(u"Division by zero");
        return WholeResult(op == Op::IntDiv ? x / y : x % y, ta, tb);
    }
    if (op == Op::Div) {
        if (ca == Cat::Bcd || cb == Cat::Bcd) {
            TBcd r;
            BcdDivide(ToBcd(a), ToBcd(b), r);
            return VarFMTBcdCreate(r);
        }
        double x = ToDate(a, varDouble), y = ToDate(b, varDouble);
        if (y == 0) {
            if (x == 0 || std::isnan(x)) throw EInvalidOp(u"Invalid floating point operation");
            throw EZeroDivide(u"Floating point division by zero");
        }
        return Variant(CheckedFloat(x / y, x, y));
    }
    bool dateA = ca == Cat::Date || ca == Cat::Stamp, dateB = cb == Cat::Date || cb == Cat::Stamp;
    if (dateA || dateB) {
        double x = ToDate(a, varDouble), y = ToDate(b, varDouble);
        double r = op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y;
        r = CheckedFloat(r, x, y);
        bool keepsDate = (op == Op::Add && (dateA != dateB)) || (op == Op::Sub && dateA && !dateB);
        return keepsDate ? Variant::FromDateTime(r) : Variant(r);
    }
    if (ca == Cat::Bcd || cb == Cat::Bcd) {
        TBcd x = ToBcd(a), y = ToBcd(b), r;
        if (op == Op::Add) BcdAdd(x, y, r);
        else if (op == Op::Sub) BcdSubtract(x, y, r);
        else BcdMultiply(x, y, r);
        return VarFMTBcdCreate(r);
    }
    if (ca == Cat::Float || cb == Cat::Float) {
        double x = ToDouble(a, varDouble), y = ToDouble(b, varDouble);
        double r = op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y;
        r = CheckedFloat(r, x, y);
        if (ta == varSingle && tb == varSingle) return Variant(float(r));
        return Variant(r);
    }
    if (ca == Cat::Curr || cb == Cat::Curr) {
        Currency x = ToCurrency(a), y = ToCurrency(b);
        return Variant(op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y);
    }
    Int128 x = WholeOf(a), y = WholeOf(b);
    if (op == Op::Mul) {
        // Two unsigned 64-bit factors can exceed even 128 bits.
        Int128 r;
        if (__builtin_mul_overflow(x, y, &r)) throw EIntOverflow(u"Integer overflow");
        return WholeResult(r, ta, tb);
    }
    return WholeResult(op == Op::Add ? x + y : x - y, ta, tb);
}

} // namespace

Variant operator+(const Variant& a, const Variant& b) { return Arith(a, b, Op::Add); }
Variant operator-(const Variant& a, const Variant& b) { return Arith(a, b, Op::Sub); }
Variant operator*(const Variant& a, const Variant& b) { return Arith(a, b, Op::Mul); }
Variant operator/(const Variant& a, const Variant& b) { return Arith(a, b, Op::Div); }
Variant operator%(const Variant& a, const Variant& b) { return Arith(a, b, Op::Mod); }
Variant VarIntDiv(const Variant& a, const Variant& b) { return Arith(a, b, Op::IntDiv); }
Variant VarMod(const Variant& a, const Variant& b) { return Arith(a, b, Op::Mod); }
Variant VarAnd(const Variant& a, const Variant& b) { return Arith(a, b, Op::And); }
Variant VarOr(const Variant& a, const Variant& b) { return Arith(a, b, Op::Or); }
Variant VarXor(const Variant& a, const Variant& b) { return Arith(a, b, Op::Xor); }
Variant operator&(const Variant& a, const Variant& b) { return VarAnd(a, b); }
Variant operator|(const Variant& a, const Variant& b) { return VarOr(a, b); }
Variant operator^(const Variant& a, const Variant& b) { return VarXor(a, b); }

Variant operator-(const Variant& a0)
{
    Cat c = CatOf(a0);
    if (c == Cat::Other) InvalidOp();
    if (c == Cat::Null) return Null();
    Variant a = c == Cat::Text ? TextAsNumber(a0) : a0;
    c = CatOf(a);
    switch (c) {
    case Cat::Float: return a.VarType() == varSingle ? Variant(float(-D(a))) : Variant(-D(a));
    case Cat::Date: return Variant::FromDateTime(-D(a));
    case Cat::Stamp: return Variant::FromDateTime(-ToDate(a, varDate));
    case Cat::Curr: return Variant(-Currency::FromScaled(I(a)));
    case Cat::Bcd: {
        TBcd r;
        BcdSubtract(IntegerToBcd(0), std::get<TBcd>(P(a)), r);
        return VarFMTBcdCreate(r);
    }
    default: return WholeResult(-WholeOf(a), a.VarType(), a.VarType());
    }
}

Variant VarNot(const Variant& a0)
{
    Cat c = CatOf(a0);
    if (c == Cat::Other) InvalidOp();
    if (c == Cat::Null) return Null();
    if (c == Cat::Bool) return Variant(I(a0) == 0);
    if (c == Cat::Text && (SameText(TextOf(a0), u"True") || SameText(TextOf(a0), u"False")))
        return Variant(!ToBoolean(a0));
    Variant a = c == Cat::Text ? TextAsNumber(a0) : a0;
    return WholeResult(~WholeOf(a), a.VarType(), a.VarType());
}

Variant operator~(const Variant& a) { return VarNot(a); }
