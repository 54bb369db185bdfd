// Record store base: comparing a value (in record form) with a field of a
// record, or one field of two records, for sorting, locating and the layers
// above. Every comparison answers the sign of "value minus field value";
// nulls sort first unless coInvertNullOrder says otherwise.

#include "store/MemData.h"
#include "store/StoreHelpers.h"

#include "store/CLRClasses.h"
#include "store/CRTypes.h"

#include "rtl/CodePages.h"
#include "rtl/Collation.h"
#include "rtl/DateUtils.h"
#include "rtl/StrUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

template <class T>
Integer Sign(T A, T B)
{
    return A < B ? -1 : (B < A ? 1 : 0);
}

Integer CompareDates(double Value, double Field)
{
    double d = Value - Field;
    if (std::fabs(d) <= DateTimeTolerance)
        return 0;
    return d < 0 ? -1 : 1;
}

AnsiString AnsiUpper(const AnsiString& S)
{
    return StringToAnsi(AnsiUpperCase(AnsiToString(S)));
}

const TCompareOptions CaseInsensitive{coCaseInsensitive};

// The field's value as decimal text for the integer kinds; false for others.
bool IntegerText(const void* FieldBuf, Word FieldType, String& Text)
{
    switch (FieldType) {
    case dtInt8:
        Text = IntToStr(static_cast<signed char>(ReadValue<Byte>(FieldBuf)));
        return true;
    case dtInt16:
        Text = IntToStr(ReadValue<SmallInt>(FieldBuf));
        return true;
    case dtInt32:
        Text = IntToStr(ReadValue<Integer>(FieldBuf));
        return true;
    case dtUInt16:
        Text = IntToStr(ReadValue<Word>(FieldBuf));
        return true;
    case dtInt64:
        Text = IntToStr(ReadValue<Int64>(FieldBuf));
        return true;
    case dtUInt32:
        Text = IntToStr(ReadValue<Cardinal>(FieldBuf));
        return true;
    case dtUInt8:
        Text = IntToStr(ReadValue<Byte>(FieldBuf));
        return true;
    case dtUInt64:
        Text = UIntToStr(ReadValue<UInt64>(FieldBuf));
        return true;
    case dtFloat:
    case dtCurrency:
        Text = FloatToStr(ReadValue<double>(FieldBuf));
        return true;
    case dtSingle:
        Text = FloatToStr(ReadValue<float>(FieldBuf));
        return true;
    default:
        return false;
    }
}

bool CompareDateText(const TData* Data, const void* FieldBuf, Word FieldType, String& Text)
{
    if (FieldType != dtDate && FieldType != dtTime && FieldType != dtDateTime)
        return false;
    double d;
    Data->GetDateFromBuf(FieldBuf, &d, false, dfDateTime);
    Text = FieldType == dtDate ? DateToStr(d) : FieldType == dtTime ? TimeToStr(d) : DateTimeToStr(d);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------

Integer TData::CompareFields(void* RecBuf1, void* RecBuf2, TFieldDesc* FieldDesc, TCompareOptions Options)
{
    Word type, length;
    bool hasParent, isFixed, blank1;
    TempBuffer value;
    value.Buf = GetMappedFieldBuf(RecBuf1, FieldDesc, type, length, hasParent, isFixed, blank1, value.Native);
    bool blank2 = GetNull(FieldDesc, RecBuf2);
    bool invert = Options.Contains(coInvertNullOrder);
    if (blank1 && blank2)
        return 0;
    if (blank1)
        return invert ? 1 : -1;
    if (blank2)
        return invert ? -1 : 1;
    return CompareFieldValue(value.Buf, type, FieldDesc, RecBuf2, Options);
}

Integer TData::CompareFieldValue(const void* ValuePtr, Word ValueType, TFieldDesc* FieldDesc, void* RecBuf,
                                 TCompareOptions Options)
{
    TempBuffer field;
    Word type, length;
    bool hasParent, isFixed, blank;
    if (FieldDesc->GetHasParent()) {
        field.Buf = GetChildField(FieldDesc, RecBuf, blank, field.Native);
        type = FieldDesc->GetDataType();
        length = FieldDesc->GetLength();
        isFixed = FieldDesc->GetFixed();
        hasParent = true;
    }
    else
        field.Buf = GetMappedFieldBuf(RecBuf, FieldDesc, type, length, hasParent, isFixed, blank, field.Native);
    // A child whose object is missing has no value to read: it sorts first.
    if (!field.Buf)
        return 1;
    return InternalCompareFieldValue(ValuePtr, ValueType, field.Buf, type, length, hasParent, isFixed, Options);
}

TCompareOptions TData::GetSortOptions(TSortType SortType)
{
    switch (SortType) {
    case stCaseInsensitive:
        return {coCaseInsensitive};
    case stBinary:
        return {coOrdinalCompare};
    default:
        return {};
    }
}

Integer TData::InternalCompareFieldValue(const void* ValuePtr, Word ValueType, const void* FieldBuf, Word FieldType,
                                         Word FieldLength, bool /*HasParent*/, bool IsFixed, TCompareOptions Options)
{
    switch (ValueType) {
    case dtInt8:
        return Sign(static_cast<signed char>(ReadValue<Byte>(ValuePtr)),
                    static_cast<signed char>(ReadValue<Byte>(FieldBuf)));
    case dtInt16:
        return Sign(ReadValue<SmallInt>(ValuePtr), ReadValue<SmallInt>(FieldBuf));
    case dtInt32:
        return Sign(ReadValue<Integer>(ValuePtr), ReadValue<Integer>(FieldBuf));
    case dtFloat:
    case dtCurrency: {
        double v = ReadValue<double>(ValuePtr);
        if (FieldType == dtDate || FieldType == dtTime || FieldType == dtDateTime) {
            double f;
            GetDateFromBuf(FieldBuf, &f, false, dfDateTime);
            return CompareDates(v, f);
        }
        return Sign(v, ReadValue<double>(FieldBuf));
    }
    case dtDate:
    case dtTime:
    case dtDateTime: {
        double v, f;
        GetDateFromBuf(ValuePtr, &v, false, dfDateTime);
        GetDateFromBuf(FieldBuf, &f, false, dfDateTime);
        return CompareDates(v, f);
    }
    case dtUInt16:
        return Sign(ReadValue<Word>(ValuePtr), ReadValue<Word>(FieldBuf));
    case dtBool:
        return Sign(ReadValue<Byte>(ValuePtr) != 0, ReadValue<Byte>(FieldBuf) != 0);
    case dtInt64:
        return Sign(ReadValue<Int64>(ValuePtr), ReadValue<Int64>(FieldBuf));
    case dtVariant:
        return CompareVariantObjects(ValuePtr, FieldBuf, Options);
    case dtAStr:
    case dtExtAStr:
    case dtGuid:
        return CompareAnsiText(ValuePtr, ValueType, FieldBuf, FieldType, FieldLength, IsFixed, Options);
    case dtBytes:
        return CompareBinary(ValuePtr, FieldLength, FieldBuf, FieldLength, Options);
    case dtVarBytes: {
        const Byte* v = static_cast<const Byte*>(ValuePtr);
        Integer vlen = ReadValue<Word>(v);
        switch (FieldType) {
        case dtBytes:
            return CompareBinary(v + 2, vlen, FieldBuf, FieldLength, Options);
        case dtVarBytes:
            return CompareBinary(v + 2, vlen, static_cast<const Byte*>(FieldBuf) + 2, ReadValue<Word>(FieldBuf),
                                 Options);
        case dtExtVarBytes: {
            const Byte* f = static_cast<const Byte*>(ReadPtr(FieldBuf));
            return CompareBinary(v + 2, vlen, f ? f + 2 : nullptr, f ? ReadValue<Word>(f) : 0, Options);
        }
        default:
            return 0;
        }
    }
    case dtExtVarBytes: {
        const Byte* v = static_cast<const Byte*>(ReadPtr(ValuePtr));
        const Byte* f = static_cast<const Byte*>(ReadPtr(FieldBuf));
        return CompareBinary(v ? v + 2 : nullptr, v ? ReadValue<Word>(v) : 0, f ? f + 2 : nullptr,
                             f ? ReadValue<Word>(f) : 0, Options);
    }
    case dtUInt32:
        return Sign(ReadValue<Cardinal>(ValuePtr), ReadValue<Cardinal>(FieldBuf));
    case dtWStr:
    case dtExtWStr:
        return CompareWideText(ValuePtr, ValueType, FieldBuf, FieldType, FieldLength, IsFixed, Options);
    case dtBCD:
        return Sign(ReadValue<Int64>(ValuePtr), ReadValue<Int64>(FieldBuf));
    case dtFMTBCD: {
        // Values strictly between -1 and 1 move both numbers one unit away
        // from zero in the value's direction; the order is unchanged.
        TBcd v = ReadValue<TBcd>(ValuePtr);
        TBcd f = ReadValue<TBcd>(FieldBuf);
        TBcd one = IntegerToBcd(1);
        TBcd minusOne = IntegerToBcd(-1);
        if (BcdCompare(v, one) < 0 && BcdCompare(v, minusOne) > 0) {
            TBcd v2, f2;
            if (IsBcdNegative(v)) {
                BcdSubtract(v, one, v2);
                BcdSubtract(f, one, f2);
            }
            else {
                BcdAdd(v, one, v2);
                BcdAdd(f, one, f2);
            }
            v = v2;
            f = f2;
        }
        return BcdCompare(v, f);
    }
    case dtSQLTimeStamp:
        return CompareSQLTimeStamp(ReadValue<TSQLTimeStamp>(ValuePtr), ReadValue<TSQLTimeStamp>(FieldBuf));
    case dtSingle:
        return Sign(ReadValue<float>(ValuePtr), ReadValue<float>(FieldBuf));
    case dtUInt8:
        return Sign(ReadValue<Byte>(ValuePtr), ReadValue<Byte>(FieldBuf));
    case dtUInt64:
        return Sign(ReadValue<UInt64>(ValuePtr), ReadValue<UInt64>(FieldBuf));
    case dtExtended:
        return Sign(ExtendedToDouble(ValuePtr), ExtendedToDouble(FieldBuf));
    default:
        if (IsBlobDataType(ValueType))
            return CompareAnsiText(ValuePtr, ValueType, FieldBuf, FieldType, FieldLength, IsFixed, Options);
        return 0;
    }
}

Integer TData::CompareAnsiText(const void* ValuePtr, Word ValueType, const void* FieldBuf, Word FieldType,
                               Word /*FieldLength*/, bool IsFixed, TCompareOptions Options)
{
    AnsiString value;
    if (ValueType == dtExtAStr)
        value = ReadAnsiZ(ReadPtr(ValuePtr));
    else if (IsBlobDataType(ValueType)) {
        auto* blob = static_cast<TBlob*>(GetObjectFromHandle(ValuePtr));
        if (blob) {
            // The current data, also while the rollback copy is shown.
            bool rollback = blob->GetUseRollback();
            blob->SetUseRollback(false);
            try {
                value = blob->GetAsAnsiString();
            }
            catch (...) {
                blob->SetUseRollback(rollback);
                throw;
            }
            blob->SetUseRollback(rollback);
        }
    }
    else
        value = ReadAnsiZ(ValuePtr);

    bool partial = Options.Contains(coPartialKey) || Options.Contains(coPartialCompare);
    if (!partial && (FieldType == dtExtAStr || (FieldType == dtAStr && !TrimApplies(IsFixed)))) {
        const char* field = FieldType == dtAStr ? static_cast<const char*>(FieldBuf)
                                                : static_cast<const char*>(ReadPtr(FieldBuf));
        return CompareAnsiBuf(value.c_str(), field ? field : "", Options);
    }

    AnsiString text;
    String wide;
    switch (FieldType) {
    case dtAStr:
        text = ReadAnsiZ(FieldBuf);
        break;
    case dtExtAStr:
        text = ReadAnsiZ(ReadPtr(FieldBuf));
        break;
    case dtVariant: {
        auto* obj = static_cast<TVariantObject*>(GetObjectFromHandle(FieldBuf));
        text = StringToAnsi(obj ? VarToStr(obj->GetValue()) : String());
        break;
    }
    case dtWStr:
        text = StringToAnsi(ReadWideZ(FieldBuf));
        break;
    case dtExtWStr:
        text = StringToAnsi(ReadWideZ(ReadPtr(FieldBuf)));
        break;
    case dtBCD:
        return CompareAnsiValue(value, StringToAnsi(CurrToStr(Currency::FromScaled(ReadValue<Int64>(FieldBuf)))),
                                Options + CaseInsensitive);
    case dtFMTBCD:
        return CompareAnsiValue(value, StringToAnsi(BcdToStr(ReadValue<TBcd>(FieldBuf))), Options + CaseInsensitive);
    case dtGuid:
        return CompareAnsiValue(value, ReadAnsiZ(FieldBuf), Options + CaseInsensitive);
    default:
        if (IntegerText(FieldBuf, FieldType, wide) || CompareDateText(this, FieldBuf, FieldType, wide))
            text = StringToAnsi(wide);
        else if (IsBlobDataType(FieldType)) {
            auto* blob = static_cast<TBlob*>(GetObjectFromHandle(FieldBuf));
            text = blob ? blob->GetAsAnsiString() : AnsiString();
        }
        else
            CannotConvert();
    }

    bool isString = FieldType == dtAStr || FieldType == dtExtAStr || FieldType == dtWStr || FieldType == dtExtWStr;
    if (isString && TrimApplies(IsFixed)) {
        TrimTrailingControls(value);
        TrimTrailingControls(text);
    }
    return CompareAnsiValue(value, text, Options);
}

Integer TData::CompareWideText(const void* ValuePtr, Word ValueType, const void* FieldBuf, Word FieldType,
                               Word /*FieldLength*/, bool IsFixed, TCompareOptions Options)
{
    String value = ValueType == dtExtWStr ? ReadWideZ(ReadPtr(ValuePtr)) : ReadWideZ(ValuePtr);
    String text;
    switch (FieldType) {
    case dtAStr:
        text = AnsiToString(ReadAnsiZ(FieldBuf));
        break;
    case dtExtAStr:
        text = AnsiToString(ReadAnsiZ(ReadPtr(FieldBuf)));
        break;
    case dtVariant: {
        auto* obj = static_cast<TVariantObject*>(GetObjectFromHandle(FieldBuf));
        text = obj ? VarToStr(obj->GetValue()) : String();
        break;
    }
    case dtWStr:
        text = ReadWideZ(FieldBuf);
        break;
    case dtExtWStr:
        text = ReadWideZ(ReadPtr(FieldBuf));
        break;
    case dtBCD:
        return CompareWideValue(value, CurrToStr(Currency::FromScaled(ReadValue<Int64>(FieldBuf))),
                                Options + CaseInsensitive);
    case dtFMTBCD:
        return CompareWideValue(value, BcdToStr(ReadValue<TBcd>(FieldBuf)), Options + CaseInsensitive);
    default:
        if (IntegerText(FieldBuf, FieldType, text) || CompareDateText(this, FieldBuf, FieldType, text))
            break;
        if (IsBlobDataType(FieldType)) {
            auto* blob = static_cast<TBlob*>(GetObjectFromHandle(FieldBuf));
            text = blob ? blob->GetAsWideString() : String();
            break;
        }
        CannotConvert();
    }

    bool isString = FieldType == dtAStr || FieldType == dtExtAStr || FieldType == dtWStr || FieldType == dtExtWStr;
    if (isString && TrimApplies(IsFixed)) {
        TrimTrailingControls(value);
        TrimTrailingControls(text);
    }
    return CompareWideValue(value, text, Options);
}

Integer TData::CompareVariantObjects(const void* ValuePtr, const void* FieldBuf, TCompareOptions Options)
{
    auto* vo = static_cast<TVariantObject*>(GetObjectFromHandle(ValuePtr));
    auto* fo = static_cast<TVariantObject*>(GetObjectFromHandle(FieldBuf));
    Variant v = vo ? vo->GetValue() : Variant();
    Variant f = fo ? fo->GetValue() : Variant();
    TVarType vt = v.VarType();
    TVarType ft = f.VarType();
    constexpr TVarType byteArray = varArray | varByte;

    if (vt == byteArray || ft == byteArray) {
        if (v.IsNull() && f.IsNull())
            return 0;
        if (f.IsNull())
            return 1;
        if (v.IsNull())
            return -1;
        if (vt != ft)
            return vt > ft ? 1 : -1;
        TBytes vb = v.AsBytes();
        TBytes fb = f.AsBytes();
        if (vb.size() != fb.size())
            return vb.size() > fb.size() ? 1 : -1;
        return CompareBinary(vb.data(), static_cast<Integer>(vb.size()), fb.data(), static_cast<Integer>(fb.size()),
                             Options);
    }

    auto numeric = [](TVarType t) {
        switch (t) {
        case varSmallint:
        case varInteger:
        case varSingle:
        case varDouble:
        case varCurrency:
        case varShortInt:
        case varByte:
        case varWord:
        case varLongWord:
        case varInt64:
        case varUInt64:
            return true;
        default:
            return false;
        }
    };
    if (vt == ft || (numeric(vt) && numeric(ft))) {
        switch (VarCompareValue(v, f)) {
        case vrGreaterThan:
            return 1;
        case vrLessThan:
            return -1;
        default:
            return 0;
        }
    }
    if (VarIsStr(v) || VarIsStr(f))
        return CompareAnsiValue(StringToAnsi(VarToStr(v)), StringToAnsi(VarToStr(f)), Options);
    return ft < vt ? 1 : -1;
}

// ---------------------------------------------------------------------------
// String comparers

Integer TData::CompareAnsiBuf(const AnsiChar* Str1, const AnsiChar* Str2, TCompareOptions Options)
{
    if (Options.Contains(coOrdinalCompare)) {
        auto* a = reinterpret_cast<const Byte*>(Str1);
        auto* b = reinterpret_cast<const Byte*>(Str2);
        while (*a && *a == *b) {
            ++a;
            ++b;
        }
        return static_cast<Integer>(*a) - static_cast<Integer>(*b);
    }
    Cardinal flags = SORT_STRINGSORT | (Options.Contains(coCaseInsensitive) ? NORM_IGNORECASE : 0);
    return CompareStringA(LOCALE_USER_DEFAULT, flags, Str1, Str2) - 2;
}

Integer TData::CompareAnsiStr(const AnsiString& S1, const AnsiString& S2, TCompareOptions Options)
{
    if (Options.Contains(coOrdinalCompare)) {
        std::size_t n = std::min(S1.size(), S2.size());
        for (std::size_t i = 0; i < n; ++i)
            if (S1[i] != S2[i])
                return static_cast<Integer>(static_cast<Byte>(S1[i])) - static_cast<Integer>(static_cast<Byte>(S2[i]));
        return static_cast<Integer>(S1.size()) - static_cast<Integer>(S2.size());
    }
    Cardinal flags = SORT_STRINGSORT | (Options.Contains(coCaseInsensitive) ? NORM_IGNORECASE : 0);
    return CompareStringA(LOCALE_USER_DEFAULT, flags, S1, S2) - 2;
}

Integer TData::CompareWideStr(const String& S1, const String& S2, TCompareOptions Options)
{
    if (Options.Contains(coOrdinalCompare)) {
        int c = S1.compare(S2);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    Cardinal flags = SORT_STRINGSORT | (Options.Contains(coCaseInsensitive) ? NORM_IGNORECASE : 0);
    return CompareStringW(LOCALE_USER_DEFAULT, flags, S1, S2) - 2;
}

Integer TData::CompareWidePrefix(const String& Key, const String& S, TCompareOptions Options)
{
    String head = S.substr(0, Key.size());
    if (Options.Contains(coOrdinalCompare))
        return CompareWideStr(Key, head, Options);
    Cardinal flags = SORT_STRINGSORT | (Options.Contains(coCaseInsensitive) ? NORM_IGNORECASE : 0);
    return CompareStringW(LOCALE_USER_DEFAULT, flags, Key, head) - 2;
}

Integer TData::CompareAnsiValue(const AnsiString& SubStr, const AnsiString& Str, TCompareOptions Options)
{
    if (Options.Contains(coPartialCompare)) {
        if (Options.Contains(coCaseInsensitive))
            return AnsiUpper(Str).find(AnsiUpper(SubStr)) != AnsiString::npos ? 0 : 1;
        return Str.find(SubStr) != AnsiString::npos ? 0 : 1;
    }
    if (Options.Contains(coPartialKey)) {
        std::size_t n = SubStr.empty() ? Str.size() : SubStr.size();
        if (Str.size() < n)
            return 1;
        return CompareAnsiStr(SubStr, Str.substr(0, n), Options);
    }
    return CompareAnsiStr(SubStr, Str, Options);
}

Integer TData::CompareWideValue(const String& SubStr, const String& Str, TCompareOptions Options)
{
    if (IsWin9x)
        return CompareAnsiValue(StringToAnsi(SubStr), StringToAnsi(Str), Options);
    if (Options.Contains(coPartialCompare)) {
        if (Options.Contains(coCaseInsensitive))
            return AnsiUpperCase(Str).find(AnsiUpperCase(SubStr)) != String::npos ? 0 : 1;
        return Str.find(SubStr) != String::npos ? 0 : 1;
    }
    if (Options.Contains(coPartialKey)) {
        if (Str.size() < SubStr.size())
            return 1;
        return CompareWidePrefix(SubStr, Str, Options);
    }
    return CompareWideStr(SubStr, Str, Options);
}

Integer TData::CompareBinary(const void* Value, Integer ValueLen, const void* FieldBuf, Integer FieldLen,
                             TCompareOptions Options)
{
    auto* v = static_cast<const Byte*>(Value);
    auto* f = static_cast<const Byte*>(FieldBuf);
    auto run = [&](const Byte* a, const Byte* b, Integer n) {
        for (Integer i = 0; i < n; ++i)
            if (a[i] != b[i])
                return a[i] > b[i] ? 1 : -1;
        return 0;
    };
    if (Options.Contains(coPartialCompare)) {
        if (ValueLen > FieldLen)
            return 1;
        for (Integer at = 0; at <= FieldLen - ValueLen; ++at)
            if (run(v, f + at, ValueLen) == 0)
                return 0;
        return 1;
    }
    if (Options.Contains(coPartialKey)) {
        if (ValueLen > FieldLen)
            return 1;
        return run(v, f, ValueLen);
    }
    Integer r = run(v, f, std::min(ValueLen, FieldLen));
    if (r != 0)
        return r;
    return ValueLen == FieldLen ? 0 : (FieldLen < ValueLen ? 1 : -1);
}
