#include "db/DbVariant.h"

namespace dbvar {

Variant Null() { return ::Null(); }
bool IsNull(const Variant& v) { return v.IsNull() || v.IsEmpty(); }
bool IsEmpty(const Variant& v) { return v.IsEmpty(); }
bool IsArray(const Variant& v) { return v.IsArray(); }
bool IsByteArray(const Variant& v) { return v.IsArray() && (v.VarType() & varTypeMask) == varByte; }
bool IsString(const Variant& v) { return VarIsStr(v); }

Variant FromString(const String& v) { return Variant(v); }
Variant FromAnsi(const AnsiString& v) { return Variant(v); }

Variant FromInt(Int64 v, int bytes, bool isUnsigned)
{
    switch (bytes) {
    case 1:
        return isUnsigned ? Variant(static_cast<unsigned char>(v)) : Variant(static_cast<signed char>(v));
    case 2:
        return isUnsigned ? Variant(static_cast<unsigned short>(v)) : Variant(static_cast<short>(v));
    case 4:
        return isUnsigned ? Variant(static_cast<unsigned int>(v)) : Variant(static_cast<int>(v));
    default:
        return Variant(static_cast<long long>(v));
    }
}

Variant FromFloat(double v) { return Variant(v); }
Variant FromSingle(float v) { return Variant(v); }
Variant FromBool(bool v) { return Variant(v); }
Variant FromDateTime(TDateTime v) { return Variant::FromDateTime(v); }
Variant FromCurrency(Currency v) { return Variant(v); }
Variant FromBcd(const TBcd& v) { return VarFMTBcdCreate(v); }
Variant FromSQLTimeStamp(const TSQLTimeStamp& v) { return VarSQLTimeStampCreate(v); }
Variant FromBytes(const TBytes& v) { return Variant(v); }
Variant ArrayOf(const std::vector<Variant>& values) { return VarArrayOf(values); }

String ToString(const Variant& v) { return v.AsString(); }
AnsiString ToAnsi(const Variant& v) { return v.AsAnsiString(); }
Int64 ToInt64(const Variant& v) { return v.AsInt64(); }
double ToFloat(const Variant& v) { return v.AsDouble(); }
bool ToBool(const Variant& v) { return v.AsBoolean(); }
TDateTime ToDateTime(const Variant& v) { return v.AsDateTime(); }
Currency ToCurrency(const Variant& v) { return v.AsCurrency(); }
TBcd ToBcd(const Variant& v) { return v.AsBcd(); }
TSQLTimeStamp ToSQLTimeStamp(const Variant& v) { return v.AsSQLTimeStamp(); }

TBytes ToBytes(const Variant& v)
{
    if (IsByteArray(v))
        return v.AsBytes();
    AnsiString a = v.AsAnsiString();
    return TBytes(a.begin(), a.end());
}

int ArrayCount(const Variant& v)
{
    if (!v.IsArray())
        return 1;
    return VarArrayHighBound(v, 1) - VarArrayLowBound(v, 1) + 1;
}

Variant ArrayItem(const Variant& v, int index)
{
    if (!v.IsArray())
        return index == 0 ? v : Null();
    int low = VarArrayLowBound(v, 1);
    if (index < 0 || index >= ArrayCount(v))
        return Null();
    return VarArrayGet(v, {low + index});
}

}  // namespace dbvar
