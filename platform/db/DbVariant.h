// The handful of variant operations the dataset framework needs, in one
// place so that field and parameter code reads the same way everywhere.
#pragma once

#include "rtl/Bcd.h"
#include "rtl/Currency.h"
#include "rtl/SqlTimeStamp.h"
#include "rtl/Variant.h"

#include <vector>

namespace dbvar {
Variant Null();
// Null or Empty.
bool IsNull(const Variant& v);
bool IsEmpty(const Variant& v);
bool IsArray(const Variant& v);
bool IsByteArray(const Variant& v);
bool IsString(const Variant& v);

Variant FromString(const String& v);
Variant FromAnsi(const AnsiString& v);
Variant FromInt(Int64 v, int bytes, bool isUnsigned);
Variant FromFloat(double v);
Variant FromSingle(float v);
Variant FromBool(bool v);
Variant FromDateTime(TDateTime v);
Variant FromCurrency(Currency v);
Variant FromBcd(const TBcd& v);
Variant FromSQLTimeStamp(const TSQLTimeStamp& v);
Variant FromBytes(const TBytes& v);
Variant ArrayOf(const std::vector<Variant>& values);

// Conversions with the variant rules (a failing one raises the variant's
// conversion error).
String ToString(const Variant& v);
AnsiString ToAnsi(const Variant& v);
Int64 ToInt64(const Variant& v);
double ToFloat(const Variant& v);
bool ToBool(const Variant& v);
TDateTime ToDateTime(const Variant& v);
Currency ToCurrency(const Variant& v);
TBcd ToBcd(const Variant& v);
TSQLTimeStamp ToSQLTimeStamp(const Variant& v);
// A byte array as bytes; any other value as the ANSI bytes of its text.
TBytes ToBytes(const Variant& v);
int ArrayCount(const Variant& v);
Variant ArrayItem(const Variant& v, int index);
}  // namespace dbvar
