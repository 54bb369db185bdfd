// Conversions between backend values and bound buffers (see DataConvert.h).
//
// Every value is first brought to one of a few canonical forms (an exact
// integer, a double, decimal text, text, bytes, a timestamp) and then laid
// out in the bound type; a value that does not fit answers
// DBSTATUS_E_DATAOVERFLOW and one that cannot be read as the target
// DBSTATUS_E_CANTCONVERTVALUE, as OLE DB providers do, rather than raising.
#include "oledb/DataConvert.h"

#include "oledb/OleDbIntf.h"
#include "rtl/CodePages.h"
#include "rtl/Guid.h"
#include "rtl/SqlTimeStamp.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// ---------------------------------------------------------------------------
// A read-only byte stream handed out for long values.
class TByteStream final : public TComObject<ISequentialStream> {
public:
    explicit TByteStream(TBytes bytes) : FBytes(std::move(bytes)) {}
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        if (!pv)
            return STG_E_INVALIDPOINTER;
        const std::size_t n = std::min<std::size_t>(cb, FBytes.size() - FPos);
        if (n)
            std::memcpy(pv, FBytes.data() + FPos, n);
        FPos += n;
        if (pcbRead)
            *pcbRead = static_cast<ULONG>(n);
        return n < cb ? S_FALSE : S_OK;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }

private:
    static constexpr HRESULT STG_E_INVALIDPOINTER = MakeHResult(0x80030009);
    static constexpr HRESULT STG_E_ACCESSDENIED = MakeHResult(0x80030005);
    TBytes FBytes;
    std::size_t FPos = 0;
};

String TimestampText(const TBackendTimestamp& t, TBackendType kind)
{
    char buf[64];
    if (kind == TBackendType::Date)
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", t.Year, t.Month, t.Day);
    else if (kind == TBackendType::Time)
        std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", t.Hour, t.Minute, t.Second);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                      t.Second);
    std::string s = buf;
    if (kind != TBackendType::Date && t.Fraction) {
        std::snprintf(buf, sizeof buf, ".%09u", t.Fraction);
        std::string f = buf;
        while (f.size() > 4 && f.back() == '0')  // at least milliseconds
            f.pop_back();
        s += f;
    }
    return UTF8ToString(s);
}

// "yyyy-mm-dd[ hh:mm:ss[.f]]" or "hh:mm:ss[.f]".
bool ParseTimestamp(StringView text, TBackendTimestamp& t)
{
    std::string s = StringToUTF8(Trim(text));
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
    t = {};
    const char* p = s.c_str();
    if (std::sscanf(p, "%d-%d-%d%n", &y, &mo, &d, &used) == 3) {
        t.Year = static_cast<std::int16_t>(y);
        t.Month = static_cast<Word>(mo);
        t.Day = static_cast<Word>(d);
        p += used;
        while (*p == ' ' || *p == 'T')
            ++p;
        if (!*p)
            return mo >= 1 && mo <= 12 && d >= 1 && d <= 31;
    }
    if (std::sscanf(p, "%d:%d:%d%n", &h, &mi, &sec, &used) != 3)
        return false;
    t.Hour = static_cast<Word>(h);
    t.Minute = static_cast<Word>(mi);
    t.Second = static_cast<Word>(sec);
    p += used;
    if (*p == '.') {
        ++p;
        Cardinal frac = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            if (digits < 9) {
                frac = frac * 10 + Cardinal(*p - '0');
                ++digits;
            }
            ++p;
        }
        while (digits++ < 9)
            frac *= 10;
        t.Fraction = frac;
    }
    return *p == 0 && h < 24 && mi < 60 && sec < 62;
}

// The decimal text of a finite double, round-trip exact.
String DoubleText(double d)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return UTF8ToString(buf);
}

// Canonical numeric readings of a value.
bool AsInt64(const TBackendValue& v, Int64& out, bool& overflow)
{
    overflow = false;
    if (auto b = std::get_if<bool>(&v)) {
        out = *b;
        return true;
    }
    if (auto i = std::get_if<Int64>(&v)) {
        out = *i;
        return true;
    }
    auto fromDouble = [&](double d) {
        if (!std::isfinite(d))
            return false;
        if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
            overflow = true;
            return false;
        }
        out = static_cast<Int64>(d);  // toward zero, as SQL Server converts
        return true;
    };
    if (auto d = std::get_if<double>(&v))
        return fromDouble(*d);
    const String* text = std::get_if<String>(&v);
    if (auto dec = std::get_if<TDecimalText>(&v))
        text = &dec->Text;
    if (text) {
        String t = Trim(*text);
        if (TryStrToInt64(t, out))
            return true;
        char* end = nullptr;
        std::string u = StringToUTF8(t);
        double d = std::strtod(u.c_str(), &end);
        if (!u.empty() && end && *end == 0)
            return fromDouble(d);
    }
    return false;
}

bool AsDouble(const TBackendValue& v, double& out)
{
    if (auto b = std::get_if<bool>(&v)) {
        out = *b;
        return true;
    }
    if (auto i = std::get_if<Int64>(&v)) {
        out = static_cast<double>(*i);
        return true;
    }
    if (auto d = std::get_if<double>(&v)) {
        out = *d;
        return true;
    }
    const String* text = std::get_if<String>(&v);
    if (auto dec = std::get_if<TDecimalText>(&v))
        text = &dec->Text;
    if (text) {
        std::string u = StringToUTF8(Trim(*text));
        char* end = nullptr;
        out = std::strtod(u.c_str(), &end);
        return !u.empty() && end && *end == 0;
    }
    return false;
}

String AsText(const TBackendValue& v, const TBackendColumn& c)
{
    if (auto b = std::get_if<bool>(&v))
        return *b ? u"1" : u"0";
    if (auto i = std::get_if<Int64>(&v))
        return IntToStr(*i);
    if (auto d = std::get_if<double>(&v))
        return DoubleText(*d);
    if (auto s = std::get_if<String>(&v))
        return *s;
    if (auto dec = std::get_if<TDecimalText>(&v))
        return dec->Text;
    if (auto t = std::get_if<TBackendTimestamp>(&v))
        return TimestampText(*t, c.Type);
    if (auto bytes = std::get_if<TBytes>(&v)) {
        String s;
        for (Byte b : *bytes)
            s += IntToHex(static_cast<Integer>(b), 2);
        return s;
    }
    return {};
}

// An OLE date (days since 1899-12-30) as a timestamp, and back (false for
// a timestamp the OLE date cannot hold).
TBackendTimestamp TimestampOfOleDate(DATE date)
{
    const TSQLTimeStamp s = DateTimeToSQLTimeStamp(date);
    return TBackendTimestamp{std::int16_t(s.Year), s.Month, s.Day, s.Hour, s.Minute, s.Second, s.Fractions * 1000000};
}

bool OleDateOfTimestamp(const TBackendTimestamp& t, DATE& date)
{
    TSQLTimeStamp s{Word(t.Year), t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Fraction / 1000000};
    if (t.Year == 0 && t.Month == 0 && t.Day == 0)
        s.Year = 1899, s.Month = 12, s.Day = 30;
    if (!IsValidSQLTimeStamp(s))
        return false;
    date = SQLTimeStampToDateTime(s);
    return true;
}

// A currency (scaled by 10000) as an exact decimal of four places.
TDecimalText CurrencyDecimalText(Int64 scaled)
{
    DB_NUMERIC n{};
    n.precision = 19;
    n.scale = 4;
    n.sign = scaled >= 0;
    const UInt64 m = scaled >= 0 ? UInt64(scaled) : UInt64(0) - UInt64(scaled);
    for (int k = 0; k < 8; ++k)
        n.val[k] = static_cast<BYTE>(m >> (8 * k));
    return TDecimalText{NumericToDecimalText(n)};
}

// The value a VARIANT holds, in its own kind: integers as Int64, the
// floats as double, currency as an exact decimal of four places, a date as
// a timestamp, texts, booleans and byte arrays as such.
bool ReadVariantValue(const VARIANT& var, TBackendValue& out)
{
    switch (var.vt) {
    case VT_CY:
        out = CurrencyDecimalText(var.cyVal.int64);
        return true;
    case VT_DATE:
        if (!std::isfinite(var.date))
            return false;
        out = TimestampOfOleDate(var.date);
        return true;
    case VT_R4:
        out = double(var.fltVal);
        return true;
    case VT_R8:
        out = var.dblVal;
        return true;
    case VT_BOOL:
        out = var.boolVal != VARIANT_FALSE;
        return true;
    case VT_BSTR:
        out = BStrToString(var.bstrVal);
        return true;
    case VT_UI8:
        if (var.ullVal > UInt64(std::numeric_limits<Int64>::max())) {
            out = TDecimalText{UIntToStr(var.ullVal)};
            return true;
        }
        out = Int64(var.ullVal);
        return true;
    default:
        break;
    }
    try {
        Variant x = VariantToValue(var);
        if (var.vt == (VT_ARRAY | VT_UI1))
            out = x.AsBytes();
        else if (var.vt == VT_I1 || var.vt == VT_I2 || var.vt == VT_I4 || var.vt == VT_I8 || var.vt == VT_INT ||
                 var.vt == VT_UI1 || var.vt == VT_UI2 || var.vt == VT_UI4 || var.vt == VT_UINT)
            out = x.AsInt64();
        else
            out = x.AsString();
    } catch (const Exception&) {
        return false;
    }
    return true;
}

// The value as the payload of the given kind; false when it has no such
// reading (a text that is no number, a number for a date).
bool ConvertToKind(TBackendValue& v, TBackendType kind)
{
    Int64 i = 0;
    bool overflow = false;
    double d = 0;
    switch (kind) {
    case TBackendType::Unknown:
        return true;
    case TBackendType::Bool:
        if (std::holds_alternative<bool>(v))
            return true;
        if (auto s = std::get_if<String>(&v); s && (SameText(Trim(*s), u"true") || SameText(Trim(*s), u"false"))) {
            v = SameText(Trim(*s), u"true");
            return true;
        }
        if (!AsDouble(v, d))
            return false;
        v = d != 0;
        return true;
    case TBackendType::Int8:
    case TBackendType::Int16:
    case TBackendType::Int32:
    case TBackendType::Int64:
        if (!AsInt64(v, i, overflow))
            return false;
        v = i;
        return true;
    case TBackendType::Real:
    case TBackendType::Double:
        if (auto t = std::get_if<TBackendTimestamp>(&v)) {
            DATE date;
            if (!OleDateOfTimestamp(*t, date))
                return false;
            v = double(date);
            return true;
        }
        if (!AsDouble(v, d))
            return false;
        v = d;
        return true;
    case TBackendType::Numeric:
    case TBackendType::Money: {
        if (std::holds_alternative<TDecimalText>(v))
            return true;
        if (auto x = std::get_if<double>(&v)) {
            if (!std::isfinite(*x))
                return false;
            v = TDecimalText{DoubleText(*x)};
            return true;
        }
        if (auto b = std::get_if<bool>(&v)) {
            v = TDecimalText{*b ? u"1" : u"0"};
            return true;
        }
        if (auto n = std::get_if<Int64>(&v)) {
            v = TDecimalText{IntToStr(*n)};
            return true;
        }
        auto s = std::get_if<String>(&v);
        DB_NUMERIC n;
        if (!s || !DecimalTextToNumeric(Trim(*s), 0, 0, n))
            return false;
        v = TDecimalText{Trim(*s)};
        return true;
    }
    case TBackendType::Date:
    case TBackendType::Time:
    case TBackendType::Timestamp: {
        if (std::holds_alternative<TBackendTimestamp>(v))
            return true;
        TBackendTimestamp t;
        if (auto s = std::get_if<String>(&v); s && ParseTimestamp(*s, t)) {
            v = t;
            return true;
        }
        if (auto x = std::get_if<double>(&v); x && std::isfinite(*x)) {
            v = TimestampOfOleDate(*x);
            return true;
        }
        return false;
    }
    case TBackendType::Bytes:
        if (std::holds_alternative<TBytes>(v))
            return true;
        if (auto s = std::get_if<String>(&v)) {
            // As SQL Server turns national text into binary: its UTF-16 bytes.
            const auto* p = reinterpret_cast<const Byte*>(s->data());
            v = TBytes(p, p + s->size() * sizeof(Char));
            return true;
        }
        return false;
    case TBackendType::String:
    case TBackendType::WString:
    case TBackendType::Guid: {
        if (std::holds_alternative<String>(v))
            return true;
        TBackendColumn c;
        c.Type = kind;
        v = AsText(v, c);
        return true;
    }
    }
    return false;
}

template <class T>
DBSTATUS PutInteger(Int64 x, void* dst, DBLENGTH& length)
{
    if (x < Int64(std::numeric_limits<T>::min()) ||
        (x > 0 && UInt64(x) > UInt64(std::numeric_limits<T>::max())))
        return DBSTATUS_E_DATAOVERFLOW;
    T t = static_cast<T>(x);
    std::memcpy(dst, &t, sizeof t);
    length = sizeof t;
    return DBSTATUS_S_OK;
}

DBSTATUS PutBytes(const void* data, std::size_t size, std::size_t terminator, void* dst, DBLENGTH cbMaxLen,
                  DBLENGTH& length)
{
    length = size;
    if (cbMaxLen < terminator)
        return DBSTATUS_E_DATAOVERFLOW;
    std::size_t room = cbMaxLen - terminator;
    if (terminator == 2)
        room &= ~std::size_t(1);  // whole characters only
    const std::size_t n = std::min(room, size);
    if (n)
        std::memcpy(dst, data, n);
    std::memset(static_cast<Byte*>(dst) + n, 0, terminator);
    return n < size ? DBSTATUS_S_TRUNCATED : DBSTATUS_S_OK;
}

// A copy in task memory for by-reference bindings.
DBSTATUS PutByRef(const void* data, std::size_t size, std::size_t terminator, void* dst, DBLENGTH& length)
{
    void* copy = CoTaskMemAlloc(size + terminator);
    if (!copy)
        return DBSTATUS_E_CANTCREATE;
    if (size)
        std::memcpy(copy, data, size);
    std::memset(static_cast<Byte*>(copy) + size, 0, terminator);
    std::memcpy(dst, &copy, sizeof copy);
    length = size;
    return DBSTATUS_S_OK;
}

TBytes ValueBytes(const TBackendValue& v, const TBackendColumn& c, bool wide)
{
    if (auto b = std::get_if<TBytes>(&v))
        return *b;
    String s = AsText(v, c);
    if (wide) {
        TBytes r(s.size() * sizeof(Char));
        if (!s.empty())
            std::memcpy(r.data(), s.data(), r.size());
        return r;
    }
    AnsiString a = StringToAnsi(s);
    return TBytes(a.begin(), a.end());
}

}  // namespace

// ---------------------------------------------------------------------------
DBTYPE DbTypeOf(const TBackendColumn& c)
{
    switch (c.Type) {
    case TBackendType::Bool:
        return DBTYPE_BOOL;
    case TBackendType::Int8:
        return DBTYPE_UI1;
    case TBackendType::Int16:
        return DBTYPE_I2;
    case TBackendType::Int32:
        return DBTYPE_I4;
    case TBackendType::Int64:
        return DBTYPE_I8;
    case TBackendType::Real:
        return DBTYPE_R4;
    case TBackendType::Double:
        return DBTYPE_R8;
    case TBackendType::Numeric:
        return DBTYPE_NUMERIC;
    case TBackendType::Money:
        return DBTYPE_CY;
    case TBackendType::String:
        return DBTYPE_STR;
    case TBackendType::Bytes:
        return c.UdtName.empty() ? DBTYPE_BYTES : DBTYPE_UDT;
    case TBackendType::Date:
        return DBTYPE_DBDATE;
    case TBackendType::Time:
        return DBTYPE_DBTIME2;
    case TBackendType::Timestamp:
        return DBTYPE_DBTIMESTAMP;
    case TBackendType::Guid:
        return DBTYPE_GUID;
    case TBackendType::WString:
    case TBackendType::Unknown:
        return DBTYPE_WSTR;
    }
    return DBTYPE_WSTR;
}

DBLENGTH ColumnSizeOf(const TBackendColumn& c)
{
    switch (DbTypeOf(c)) {
    case DBTYPE_BOOL:
    case DBTYPE_I2:
        return 2;
    case DBTYPE_UI1:
        return 1;
    case DBTYPE_I4:
    case DBTYPE_R4:
        return 4;
    case DBTYPE_I8:
    case DBTYPE_R8:
    case DBTYPE_CY:
        return 8;
    case DBTYPE_NUMERIC:
        return sizeof(DB_NUMERIC);
    case DBTYPE_DBDATE:
        return sizeof(DBDATE);
    case DBTYPE_DBTIME2:
        return sizeof(DBTIME2);
    case DBTYPE_DBTIMESTAMP:
        return sizeof(DBTIMESTAMP);
    case DBTYPE_GUID:
        return sizeof(GUID);
    default:
        return c.Long || c.Size == 0 ? ~DBLENGTH(0) : c.Size;
    }
}

DBCOLUMNFLAGS ColumnFlagsOf(const TBackendColumn& c)
{
    DBCOLUMNFLAGS f = 0;
    if (c.Nullable)
        f |= DBCOLUMNFLAGS_ISNULLABLE | DBCOLUMNFLAGS_MAYBENULL;
    if (!c.ReadOnly && !c.AutoIncrement)
        f |= DBCOLUMNFLAGS_WRITEUNKNOWN;
    if (c.Key)
        f |= DBCOLUMNFLAGS_KEYCOLUMN;
    const DBTYPE t = DbTypeOf(c);
    if (c.Long)
        f |= DBCOLUMNFLAGS_ISLONG | DBCOLUMNFLAGS_MAYDEFER;
    else if (c.Fixed || (t != DBTYPE_STR && t != DBTYPE_WSTR && t != DBTYPE_BYTES && t != DBTYPE_UDT))
        f |= DBCOLUMNFLAGS_ISFIXEDLENGTH;
    return f;
}

TBackendType BackendTypeOf(DBTYPE type)
{
    switch (type & ~(DBTYPE_BYREF)) {
    case DBTYPE_BOOL:
        return TBackendType::Bool;
    case DBTYPE_UI1:
    case DBTYPE_I1:
        return TBackendType::Int8;
    case DBTYPE_I2:
        return TBackendType::Int16;
    case DBTYPE_I4:
    case DBTYPE_UI2:
        return TBackendType::Int32;
    case DBTYPE_I8:
    case DBTYPE_UI4:
    case DBTYPE_UI8:
        return TBackendType::Int64;
    case DBTYPE_R4:
        return TBackendType::Real;
    case DBTYPE_R8:
        return TBackendType::Double;
    case DBTYPE_DATE:
        return TBackendType::Timestamp;
    case DBTYPE_NUMERIC:
    case DBTYPE_DECIMAL:
        return TBackendType::Numeric;
    case DBTYPE_CY:
        return TBackendType::Money;
    case DBTYPE_STR:
        return TBackendType::String;
    case DBTYPE_BYTES:
        return TBackendType::Bytes;
    case DBTYPE_DBDATE:
        return TBackendType::Date;
    case DBTYPE_DBTIME:
    case DBTYPE_DBTIME2:
        return TBackendType::Time;
    case DBTYPE_DBTIMESTAMP:
        return TBackendType::Timestamp;
    case DBTYPE_GUID:
        return TBackendType::Guid;
    case DBTYPE_VARIANT:
        // sql_variant: the kind of each value decides (see NaturalTypeOf).
        return TBackendType::Unknown;
    default:
        return TBackendType::WString;
    }
}

DBTYPE DbTypeOfSqlType(Integer t)
{
    // ODBC SQL type codes as catalog functions report them.
    switch (t) {
    case -7:
        return DBTYPE_BOOL;
    case -6:
        return DBTYPE_UI1;
    case 5:
        return DBTYPE_I2;
    case 4:
        return DBTYPE_I4;
    case -5:
        return DBTYPE_I8;
    case 7:
        return DBTYPE_R4;
    case 6:
    case 8:
        return DBTYPE_R8;
    case 2:
    case 3:
        return DBTYPE_NUMERIC;
    case 1:
    case 12:
    case -1:
        return DBTYPE_STR;
    case -2:
    case -3:
    case -4:
        return DBTYPE_BYTES;
    case 9:
    case 91:
        return DBTYPE_DBDATE;
    case 10:
    case 92:
    case -154:
        return DBTYPE_DBTIME2;
    case 11:
    case 93:
        return DBTYPE_DBTIMESTAMP;
    case -11:
        return DBTYPE_GUID;
    default:
        return DBTYPE_WSTR;
    }
}

String TypeNameOf(DBTYPE type)
{
    switch (type & ~DBTYPE_BYREF) {
    case DBTYPE_BOOL:
        return u"bit";
    case DBTYPE_UI1:
        return u"tinyint";
    case DBTYPE_I2:
        return u"smallint";
    case DBTYPE_I4:
        return u"int";
    case DBTYPE_I8:
        return u"bigint";
    case DBTYPE_R4:
        return u"real";
    case DBTYPE_R8:
        return u"float";
    case DBTYPE_NUMERIC:
        return u"numeric";
    case DBTYPE_CY:
        return u"money";
    case DBTYPE_STR:
        return u"varchar";
    case DBTYPE_BYTES:
        return u"varbinary";
    case DBTYPE_DBDATE:
        return u"date";
    case DBTYPE_DBTIME2:
        return u"time";
    case DBTYPE_DBTIMESTAMP:
        return u"datetime";
    case DBTYPE_GUID:
        return u"uniqueidentifier";
    default:
        return u"nvarchar";
    }
}

// ---------------------------------------------------------------------------
bool DecimalTextToNumeric(StringView text, BYTE precision, BYTE scale, DB_NUMERIC& out)
{
    std::memset(&out, 0, sizeof out);
    String t = Trim(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == u'-' || t[i] == u'+'))
        negative = t[i++] == u'-';
    std::string whole, frac;
    for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i)
        whole += char(t[i]);
    if (i < t.size() && t[i] == u'.')
        for (++i; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i)
            frac += char(t[i]);
    if (i != t.size() || (whole.empty() && frac.empty()))
        return false;
    if (precision == 0) {
        scale = static_cast<BYTE>(std::min<std::size_t>(frac.size(), 38));
        precision = static_cast<BYTE>(std::min<std::size_t>(std::max<std::size_t>(whole.size() + scale, 1), 38));
    }
    // Surplus places are rounded half away from zero, as the server does.
    bool roundUp = frac.size() > scale && frac[scale] >= '5';
    frac.resize(scale, '0');
    std::string digits = whole + frac;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    unsigned __int128 v = 0;
    for (char c : digits) {
        if (v > (~(unsigned __int128)0 - 9) / 10)
            return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (roundUp)
        ++v;
    // The value must fit the precision.
    unsigned __int128 limit = 1;
    for (int k = 0; k < precision; ++k)
        limit *= 10;
    if (v >= limit)
        return false;
    out.precision = precision;
    out.scale = scale;
    out.sign = (negative && v != 0) ? 0 : 1;
    for (int k = 0; k < 16; ++k)
        out.val[k] = static_cast<BYTE>(v >> (8 * k));
    return true;
}

String NumericToDecimalText(const DB_NUMERIC& n)
{
    unsigned __int128 v = 0;
    for (int k = 15; k >= 0; --k)
        v = (v << 8) | n.val[k];
    std::string digits;
    while (v) {
        digits.insert(digits.begin(), char('0' + int(v % 10)));
        v /= 10;
    }
    if (digits.size() <= n.scale)
        digits.insert(0, n.scale + 1 - digits.size(), '0');
    if (n.scale)
        digits.insert(digits.size() - n.scale, 1, '.');
    if (n.sign == 0 && digits.find_first_not_of("0.") != std::string::npos)
        digits.insert(0, 1, '-');
    return UTF8ToString(digits);
}

// ---------------------------------------------------------------------------
DBSTATUS WriteBoundValue(const TBackendValue& v, const TBackendColumn& c, DBTYPE wType, void* dst, DBLENGTH cbMaxLen,
                         DBLENGTH& length)
{
    length = 0;
    if (IsNullValue(v))
        return DBSTATUS_S_ISNULL;
    const bool byRef = (wType & DBTYPE_BYREF) != 0;
    const DBTYPE base = wType & ~DBTYPE_BYREF;
    Int64 i = 0;
    bool overflow = false;
    double d = 0;
    switch (base) {
    case DBTYPE_I1:
    case DBTYPE_I2:
    case DBTYPE_I4:
    case DBTYPE_I8:
    case DBTYPE_UI1:
    case DBTYPE_UI2:
    case DBTYPE_UI4:
    case DBTYPE_UI8:
        if (byRef)
            return DBSTATUS_E_BADACCESSOR;
        if (!AsInt64(v, i, overflow))
            return overflow ? DBSTATUS_E_DATAOVERFLOW : DBSTATUS_E_CANTCONVERTVALUE;
        switch (base) {
        case DBTYPE_I1:
            return PutInteger<std::int8_t>(i, dst, length);
        case DBTYPE_I2:
            return PutInteger<std::int16_t>(i, dst, length);
        case DBTYPE_I4:
            return PutInteger<std::int32_t>(i, dst, length);
        case DBTYPE_I8:
            return PutInteger<std::int64_t>(i, dst, length);
        case DBTYPE_UI1:
            return PutInteger<std::uint8_t>(i, dst, length);
        case DBTYPE_UI2:
            return PutInteger<std::uint16_t>(i, dst, length);
        case DBTYPE_UI4:
            return PutInteger<std::uint32_t>(i, dst, length);
        default:
            if (i < 0)
                return DBSTATUS_E_SIGNMISMATCH;
            return PutInteger<std::int64_t>(i, dst, length);
        }
    case DBTYPE_BOOL: {
        if (!AsInt64(v, i, overflow))
            return DBSTATUS_E_CANTCONVERTVALUE;
        VARIANT_BOOL b = i ? VARIANT_TRUE : VARIANT_FALSE;
        std::memcpy(dst, &b, sizeof b);
        length = sizeof b;
        return DBSTATUS_S_OK;
    }
    case DBTYPE_R4:
    case DBTYPE_R8: {
        if (!AsDouble(v, d))
            return DBSTATUS_E_CANTCONVERTVALUE;
        if (base == DBTYPE_R4) {
            if (std::fabs(d) > std::numeric_limits<float>::max() && std::isfinite(d))
                return DBSTATUS_E_DATAOVERFLOW;
            float f = static_cast<float>(d);
            std::memcpy(dst, &f, sizeof f);
            length = sizeof f;
        } else {
            std::memcpy(dst, &d, sizeof d);
            length = sizeof d;
        }
        return DBSTATUS_S_OK;
    }
    case DBTYPE_CY: {
        // Four places, exact from decimal text.
        DB_NUMERIC n;
        String text = std::holds_alternative<double>(v) ? DoubleText(std::get<double>(v)) : AsText(v, c);
        if (!DecimalTextToNumeric(text, 19, 4, n))
            return DBSTATUS_E_DATAOVERFLOW;
        unsigned __int128 m = 0;
        for (int k = 15; k >= 0; --k)
            m = (m << 8) | n.val[k];
        if (m > (unsigned __int128)std::numeric_limits<Int64>::max())
            return DBSTATUS_E_DATAOVERFLOW;
        CY cy{n.sign ? Int64(m) : -Int64(m)};
        std::memcpy(dst, &cy, sizeof cy);
        length = sizeof cy;
        return DBSTATUS_S_OK;
    }
    case DBTYPE_NUMERIC: {
        DB_NUMERIC n;
        String text = std::holds_alternative<double>(v) ? DoubleText(std::get<double>(v)) : AsText(v, c);
        const BYTE precision = c.Type == TBackendType::Numeric && c.Precision ? c.Precision : 0;
        const BYTE scale = c.Type == TBackendType::Numeric && c.Precision ? c.Scale : 0;
        if (!DecimalTextToNumeric(text, precision, scale, n))
            return std::holds_alternative<String>(v) ? DBSTATUS_E_CANTCONVERTVALUE : DBSTATUS_E_DATAOVERFLOW;
        std::memcpy(dst, &n, sizeof n);
        length = sizeof n;
        return DBSTATUS_S_OK;
    }
    case DBTYPE_DBTIMESTAMP:
    case DBTYPE_DBDATE:
    case DBTYPE_DBTIME:
    case DBTYPE_DBTIME2:
    case DBTYPE_DATE: {
        TBackendTimestamp t;
        if (auto p = std::get_if<TBackendTimestamp>(&v))
            t = *p;
        else if (auto s = std::get_if<String>(&v); !(s && ParseTimestamp(*s, t)))
            return DBSTATUS_E_CANTCONVERTVALUE;
        if (base == DBTYPE_DBTIMESTAMP) {
            DBTIMESTAMP r{t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Fraction};
            std::memcpy(dst, &r, sizeof r);
            length = sizeof r;
        } else if (base == DBTYPE_DBDATE) {
            DBDATE r{t.Year, t.Month, t.Day};
            std::memcpy(dst, &r, sizeof r);
            length = sizeof r;
        } else if (base == DBTYPE_DBTIME) {
            DBTIME r{t.Hour, t.Minute, t.Second};
            std::memcpy(dst, &r, sizeof r);
            length = sizeof r;
        } else if (base == DBTYPE_DBTIME2) {
            DBTIME2 r{t.Hour, t.Minute, t.Second, t.Fraction};
            std::memcpy(dst, &r, sizeof r);
            length = sizeof r;
        } else {
            DATE date;
            if (!OleDateOfTimestamp(t, date))
                return DBSTATUS_E_CANTCONVERTVALUE;
            std::memcpy(dst, &date, sizeof date);
            length = sizeof date;
        }
        return DBSTATUS_S_OK;
    }
    case DBTYPE_GUID: {
        String s = AsText(v, c);
        if (!s.empty() && s.front() != u'{')
            s = u"{" + s + u"}";
        GUID g;
        if (!TryStringToGUID(s, g))
            return DBSTATUS_E_CANTCONVERTVALUE;
        std::memcpy(dst, &g, sizeof g);
        length = sizeof g;
        return DBSTATUS_S_OK;
    }
    case DBTYPE_STR:
    case DBTYPE_WSTR:
    case DBTYPE_BYTES: {
        const bool wide = base == DBTYPE_WSTR;
        if (wide) {
            // The common case, texts into wide buffers, without a copy.
            if (auto s = std::get_if<String>(&v)) {
                const std::size_t bytes = s->size() * sizeof(Char);
                if (byRef)
                    return PutByRef(s->data(), bytes, 2, dst, length);
                return PutBytes(s->data(), bytes, 2, dst, cbMaxLen, length);
            }
        }
        TBytes bytes = ValueBytes(v, c, wide);
        const std::size_t terminator = base == DBTYPE_BYTES ? 0 : wide ? 2 : 1;
        if (byRef)
            return PutByRef(bytes.data(), bytes.size(), terminator, dst, length);
        return PutBytes(bytes.data(), bytes.size(), terminator, dst, cbMaxLen, length);
    }
    case DBTYPE_IUNKNOWN: {
        // Long values as a stream: texts as UTF-16 (national columns) or
        // ANSI bytes, binaries as they are.
        TBytes bytes = ValueBytes(v, c, c.Type != TBackendType::String);
        length = bytes.size();
        ISequentialStream* s = MakeComObject<TByteStream, ISequentialStream>(std::move(bytes)).Detach();
        std::memcpy(dst, &s, sizeof s);
        return DBSTATUS_S_OK;
    }
    case DBTYPE_VARIANT: {
        VARIANT var;
        VariantInit(&var);
        if (auto b = std::get_if<bool>(&v)) {
            var.vt = VT_BOOL;
            var.boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
        } else if (auto n = std::get_if<Int64>(&v)) {
            if (*n >= INT32_MIN && *n <= INT32_MAX) {
                var.vt = VT_I4;
                var.lVal = static_cast<LONG>(*n);
            } else {
                var.vt = VT_I8;
                var.llVal = *n;
            }
        } else if (auto x = std::get_if<double>(&v)) {
            var.vt = VT_R8;
            var.dblVal = *x;
        } else if (auto bytes = std::get_if<TBytes>(&v)) {
            var.vt = VT_ARRAY | VT_UI1;
            var.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes->size()));
            if (!bytes->empty())
                std::memcpy(var.parray->pvData, bytes->data(), bytes->size());
        } else {
            var.vt = VT_BSTR;
            var.bstrVal = SysAllocString(StringView(AsText(v, c)));
        }
        std::memcpy(dst, &var, sizeof var);
        length = sizeof var;
        return DBSTATUS_S_OK;
    }
    default:
        return DBSTATUS_E_BADACCESSOR;
    }
}

DBSTATUS ReadBoundValue(DBTYPE wType, const void* src, DBLENGTH length, DBSTATUS status, TBackendType kind,
                        TBackendValue& out)
{
    out = std::monostate{};
    if (status == DBSTATUS_S_ISNULL || status == DBSTATUS_S_DEFAULT || status == DBSTATUS_S_IGNORE)
        return DBSTATUS_S_OK;
    if (status != DBSTATUS_S_OK)
        return DBSTATUS_E_BADSTATUS;
    const bool byRef = (wType & DBTYPE_BYREF) != 0;
    const DBTYPE base = wType & ~DBTYPE_BYREF;
    if (byRef) {
        const void* p = nullptr;
        std::memcpy(&p, src, sizeof p);
        src = p;
        if (!src)
            return DBSTATUS_S_OK;
    }
    auto get = [&](auto& x) { std::memcpy(&x, src, sizeof x); };
    switch (base) {
    case DBTYPE_I1: {
        std::int8_t x;
        get(x);
        out = Int64(x);
        break;
    }
    case DBTYPE_UI1: {
        std::uint8_t x;
        get(x);
        out = Int64(x);
        break;
    }
    case DBTYPE_I2: {
        std::int16_t x;
        get(x);
        out = Int64(x);
        break;
    }
    case DBTYPE_UI2: {
        std::uint16_t x;
        get(x);
        out = Int64(x);
        break;
    }
    case DBTYPE_I4: {
        std::int32_t x;
        get(x);
        out = Int64(x);
        break;
    }
    case DBTYPE_UI4: {
        std::uint32_t x;
        get(x);
        out = Int64(x);
        break;
    }
    case DBTYPE_I8:
    case DBTYPE_UI8: {
        Int64 x;
        get(x);
        out = x;
        break;
    }
    case DBTYPE_BOOL: {
        VARIANT_BOOL x;
        get(x);
        out = x != VARIANT_FALSE;
        break;
    }
    case DBTYPE_R4: {
        float x;
        get(x);
        out = double(x);
        break;
    }
    case DBTYPE_R8: {
        double x;
        get(x);
        out = x;
        break;
    }
    case DBTYPE_CY: {
        CY x;
        get(x);
        out = CurrencyDecimalText(x.int64);
        break;
    }
    case DBTYPE_NUMERIC: {
        DB_NUMERIC n;
        get(n);
        out = TDecimalText{NumericToDecimalText(n)};
        break;
    }
    case DBTYPE_DBTIMESTAMP: {
        DBTIMESTAMP t;
        get(t);
        out = TBackendTimestamp{t.year, t.month, t.day, t.hour, t.minute, t.second, t.fraction};
        break;
    }
    case DBTYPE_DBDATE: {
        DBDATE t;
        get(t);
        out = TBackendTimestamp{t.year, t.month, t.day, 0, 0, 0, 0};
        break;
    }
    case DBTYPE_DBTIME: {
        DBTIME t;
        get(t);
        out = TBackendTimestamp{0, 0, 0, t.hour, t.minute, t.second, 0};
        break;
    }
    case DBTYPE_DBTIME2: {
        DBTIME2 t;
        get(t);
        out = TBackendTimestamp{0, 0, 0, t.hour, t.minute, t.second, t.fraction};
        break;
    }
    case DBTYPE_DATE: {
        DATE x;
        get(x);
        out = TimestampOfOleDate(x);
        break;
    }
    case DBTYPE_GUID: {
        GUID g;
        get(g);
        String s = GUIDToString(g);
        out = s.substr(1, 36);
        break;
    }
    case DBTYPE_STR: {
        const char* p = static_cast<const char*>(src);
        std::size_t n = byRef || length ? std::size_t(length) : std::strlen(p);
        out = AnsiToString(std::string_view(p, n));
        break;
    }
    case DBTYPE_WSTR: {
        const Char* p = static_cast<const Char*>(src);
        std::size_t n = byRef || length ? std::size_t(length) / sizeof(Char) : std::char_traits<Char>::length(p);
        out = String(p, n);
        break;
    }
    case DBTYPE_BSTR: {
        BSTR b;
        get(b);
        out = BStrToString(b);
        break;
    }
    case DBTYPE_BYTES: {
        const Byte* p = static_cast<const Byte*>(src);
        out = TBytes(p, p + length);
        break;
    }
    case DBTYPE_IUNKNOWN: {
        // A stream the consumer gives for a long input value: read it all.
        IUnknown* unk = nullptr;
        get(unk);
        if (!unk)
            return DBSTATUS_S_OK;
        ComPtr<ISequentialStream> stream;
        if (FAILED(unk->QueryInterface(IID_ISequentialStream, stream.PutVoid())))
            return DBSTATUS_E_CANTCONVERTVALUE;
        TBytes bytes;
        Byte buf[8192];
        for (;;) {
            ULONG got = 0;
            HRESULT hr = stream->Read(buf, sizeof buf, &got);
            if (FAILED(hr))
                return DBSTATUS_E_CANTCONVERTVALUE;
            bytes.insert(bytes.end(), buf, buf + got);
            if (hr == S_FALSE || got == 0)
                break;
        }
        if (kind == TBackendType::Bytes)
            out = std::move(bytes);
        else if (kind == TBackendType::String)
            out = AnsiToString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        else
            out = String(reinterpret_cast<const Char*>(bytes.data()), bytes.size() / sizeof(Char));
        return DBSTATUS_S_OK;
    }
    case DBTYPE_VARIANT: {
        VARIANT var;
        get(var);
        if (var.vt == VT_EMPTY || var.vt == VT_NULL)
            return DBSTATUS_S_OK;
        if (!ReadVariantValue(var, out))
            return DBSTATUS_E_CANTCONVERTVALUE;
        // A VARIANT says what it holds, the declaration what the server
        // wants: the value goes over in the declared kind (a parameter
        // without one, or declared sql_variant, keeps the value's own).
        if (kind != TBackendType::Unknown && !ConvertToKind(out, kind))
            return DBSTATUS_E_CANTCONVERTVALUE;
        break;
    }
    default:
        return DBSTATUS_E_BADACCESSOR;
    }
    (void)kind;
    return DBSTATUS_S_OK;
}
