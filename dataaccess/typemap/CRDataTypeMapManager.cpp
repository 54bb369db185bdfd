// The converter manager: the fetch converters a provider registers, and the
// table of on-demand conversions between internal data types that every
// provider shares, with the length and scale functions that derive a mapped
// field's size from the stored one.
//
// The base table is written as groups (one source type, a list of
// destinations), as the pairs are thought of; the get and put converters of
// a pair are found by name in the converter lists of CRDataTypeMap.h, the
// get converter being S To D and the put converter D To S.
#include "typemap/CRDataTypeMap.h"

#include <algorithm>
#include <cassert>
#include <initializer_list>
#include <vector>

Integer TSizeConverters::SizeX2(Integer Value)
{
    Integer r;
    if (__builtin_mul_overflow(Value, 2, &r))
        throw EIntOverflow(u"Integer overflow");
    return r;
}

// ---------------------------------------------------------------------------
// Records

TFetchConverter::TFetchConverter(Word DBType, Integer DBLengthMin, Integer DBLengthMax, Integer DBScaleMin,
                                 Integer DBScaleMax, Word DestDataType, Word InternalDataType,
                                 TCalcSizeFunc CalcLength, TCalcSizeFunc CalcScale)
    : FDBType(DBType), FDBLengthMin(DBLengthMin), FDBLengthMax(DBLengthMax), FDBScaleMin(DBScaleMin),
      FDBScaleMax(DBScaleMax), FDestDataType(DestDataType), FInternalDataType(InternalDataType),
      FCalcLength(std::move(CalcLength)), FCalcScale(std::move(CalcScale))
{
}

namespace {

// A reported value (not -1) must lie in the range; -1 bounds are open.
bool InRange(Integer Value, Integer Min, Integer Max)
{
    return Value == -1 || ((Min == -1 || Value >= Min) && (Max == -1 || Value <= Max));
}

} // namespace

bool TFetchConverter::Matches(Word DBType, Integer DBLength, Integer DBScale, Word DestDataType) const
{
    return FDBType == DBType && FDestDataType == DestDataType && InRange(DBLength, FDBLengthMin, FDBLengthMax) &&
           InRange(DBScale, FDBScaleMin, FDBScaleMax);
}

TOnDemandConverter::TOnDemandConverter(Word SourceDataType, Word DestDataType, TConvertProcedure GetDataConverter,
                                       TConvertProcedure PutDataConverter, TCalcSizeFunc CalcLength,
                                       TCalcSizeFunc CalcScale)
    : FSourceDataType(SourceDataType), FDestDataType(DestDataType), FCalcLength(std::move(CalcLength)),
      FCalcScale(std::move(CalcScale)), FGetDataConverter(GetDataConverter), FPutDataConverter(PutDataConverter)
{
}

// ---------------------------------------------------------------------------
// The base table

namespace {

struct TNamedConverter {
    Word Source;
    Word Dest;
    TConvertProcedure Proc;
};

// Every named converter, sorted by (source, destination) once for lookup.
const std::vector<TNamedConverter>& NamedConverters()
{
    static const std::vector<TNamedConverter> table = [] {
        std::vector<TNamedConverter> t = {
#define KVX_NAMED(S, D) {dt##S, dt##D, &TDataConverters::S##To##D},
            KVX_ALL_CONVERTERS(KVX_NAMED)
#undef KVX_NAMED
        };
        std::sort(t.begin(), t.end(), [](const TNamedConverter& x, const TNamedConverter& y) {
            return x.Source != y.Source ? x.Source < y.Source : x.Dest < y.Dest;
        });
        return t;
    }();
    return table;
}

TConvertProcedure FindNamed(Word Source, Word Dest)
{
    const auto& t = NamedConverters();
    const auto it = std::lower_bound(t.begin(), t.end(), std::pair{Source, Dest},
                                     [](const TNamedConverter& x, const std::pair<Word, Word>& key) {
                                         return x.Source != key.first ? x.Source < key.first : x.Dest < key.second;
                                     });
    return it != t.end() && it->Source == Source && it->Dest == Dest ? it->Proc : nullptr;
}

// Currency values are doubles and use the Float converters.
Word ConverterWord(Word Type) { return Type == dtCurrency ? dtFloat : Type; }

bool IsTextType(Word T) { return T == dtAStr || T == dtExtAStr || T == dtWStr || T == dtExtWStr; }
bool IsByteType(Word T) { return T == dtBytes || T == dtVarBytes || T == dtExtVarBytes; }
bool IsWideTextType(Word T) { return T == dtWStr || T == dtExtWStr; }
bool IsDecimalType(Word T) { return T == dtBCD || T == dtFMTBCD; }
bool IsMemoOrBlob(Word T) { return T == dtMemo || T == dtWideMemo || T == dtBlob; }

// The get and put converters of a registered pair.
void ConvertersOf(Word S, Word D, TConvertProcedure& Get, TConvertProcedure& Put)
{
    if ((S == dtFloat && D == dtCurrency) || (S == dtCurrency && D == dtFloat)) {
        Get = Put = &TDataConverters::CopyInt64;
        return;
    }
    // Memo and blob fields share one blob reference.
    if (IsMemoOrBlob(S) && IsMemoOrBlob(D)) {
        Get = Put = &TDataConverters::CopyPtr;
        return;
    }
    // A blob read as text is a memo.
    const Word s = S == dtBlob && IsTextType(D) ? dtMemo : ConverterWord(S);
    const Word d = ConverterWord(D);
    Get = FindNamed(s, d);
    Put = FindNamed(d, s);
    assert(Get && Put && "every registered pair has its two converters");
}

// The length and scale functions of a registered pair.
void SizeFunctionsOf(Word S, Word D, TCalcSizeFunc& Length, TCalcSizeFunc& Scale)
{
    if (IsDecimalType(S) && IsDecimalType(D)) {
        Length = Scale = &TSizeConverters::CopySize;
    } else if (IsDecimalType(D) && S != dtBlob) {
        // From Bool, a number, a text or bytes: a decimal of no given
        // precision and scale.
        Length = Scale = &TSizeConverters::Size0;
    } else if ((IsTextType(S) || IsByteType(S)) && (IsTextType(D) || IsByteType(D))) {
        if (IsWideTextType(S) && IsByteType(D))
            Length = &TSizeConverters::SizeX2;
        else if (IsByteType(S) && IsWideTextType(D))
            Length = &TSizeConverters::SizeDiv2;
        else
            Length = &TSizeConverters::CopySize;
    } else if ((IsTextType(S) && D == dtGuid) || (S == dtGuid && IsTextType(D))) {
        Length = &TSizeConverters::GuidSize;
    }
}

} // namespace

TConverterManager::TConverterManager()
{
    // Registers S to each of Dests, in order.
    auto add = [this](Word S, std::initializer_list<Word> Dests) {
        for (Word D : Dests) {
            TConvertProcedure get, put;
            ConvertersOf(S, D, get, put);
            TCalcSizeFunc length, scale;
            SizeFunctionsOf(S, D, length, scale);
            AddOnDemandConverter(S, D, get, put, std::move(length), std::move(scale));
        }
    };

    // The numeric types in table order; Currency uses the Float converters.
#define KVX_NUMERIC                                                                                           \
    dtInt8, dtUInt8, dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64, dtSingle, dtFloat, dtCurrency, dtExtended
#define KVX_TEXTS dtAStr, dtExtAStr, dtWStr, dtExtWStr
#define KVX_BYTES dtBytes, dtVarBytes, dtExtVarBytes
#define KVX_DATES dtDate, dtTime, dtDateTime, dtSQLTimeStamp
    add(dtBool, {KVX_NUMERIC, dtBCD, dtFMTBCD, KVX_TEXTS, KVX_BYTES});
    // A number never maps to its own type; the decimals do (a change of
    // precision or scale), and so do texts and byte strings (of length).
    for (Word S : {KVX_NUMERIC}) {
        add(S, {dtBool});
        for (Word D : {KVX_NUMERIC})
            if (D != S)
                add(S, {D});
        add(S, {dtBCD, dtFMTBCD, KVX_TEXTS, KVX_BYTES});
    }
    for (Word S : {dtBCD, dtFMTBCD})
        add(S, {dtBool, KVX_NUMERIC, dtBCD, dtFMTBCD, KVX_TEXTS, KVX_BYTES});
    add(dtDate, {dtDateTime, dtSQLTimeStamp, KVX_TEXTS, KVX_BYTES});
    add(dtTime, {dtDateTime, dtSQLTimeStamp, KVX_TEXTS, KVX_BYTES});
    add(dtDateTime, {dtDate, dtTime, dtSQLTimeStamp, KVX_TEXTS, KVX_BYTES});
    add(dtSQLTimeStamp, {dtDate, dtTime, dtDateTime, KVX_TEXTS, KVX_BYTES});
    for (Word S : {dtAStr, dtWStr, dtExtAStr, dtExtWStr})
        add(S, {dtBool, KVX_NUMERIC, dtBCD, dtFMTBCD, KVX_DATES, KVX_TEXTS, KVX_BYTES, dtGuid});
    add(dtMemo, {dtAStr, dtWStr, dtExtAStr, dtExtWStr, dtWideMemo});
    add(dtWideMemo, {dtAStr, dtWStr, dtExtAStr, dtExtWStr, dtMemo});
    add(dtBlob, {dtBool, KVX_NUMERIC, dtBCD, dtFMTBCD, KVX_DATES, KVX_TEXTS, dtMemo, dtWideMemo, KVX_BYTES});
    for (Word S : {dtBytes, dtVarBytes, dtExtVarBytes})
        add(S, {dtBool, KVX_NUMERIC, dtBCD, dtFMTBCD, KVX_DATES, KVX_TEXTS, KVX_BYTES});
    add(dtGuid, {dtAStr, dtExtAStr, dtWStr, dtExtWStr});
#undef KVX_NUMERIC
#undef KVX_TEXTS
#undef KVX_BYTES
#undef KVX_DATES
    assert(GetOnDemandConverterCount() == 540);
}

TConverterManager::~TConverterManager() = default;

// ---------------------------------------------------------------------------
// Registration and detection

TFetchConverter* TConverterManager::GetFetchConverter(Integer Index) const
{
    return static_cast<TFetchConverter*>(FFetchConverters.GetItem(Index));
}

TOnDemandConverter* TConverterManager::GetOnDemandConverter(Integer Index) const
{
    return static_cast<TOnDemandConverter*>(FOnDemandConverters.GetItem(Index));
}

void TConverterManager::AddFetchConverter(TFetchConverter* FetchConverter)
{
    assert(FetchConverter);
    FFetchConverters.Add(FetchConverter);
}

void TConverterManager::AddFetchConverter(Word DBType, Word RequiredDataType)
{
    AddFetchConverter(new TFetchConverter(DBType, -1, -1, -1, -1, RequiredDataType, RequiredDataType));
}

void TConverterManager::AddFetchConverter(Word DBType, Word RequiredDataType, Word DestDataType,
                                          TCalcSizeFunc CalcLength, TCalcSizeFunc CalcScale)
{
    AddFetchConverter(new TFetchConverter(DBType, -1, -1, -1, -1, RequiredDataType, DestDataType,
                                          std::move(CalcLength), std::move(CalcScale)));
}

void TConverterManager::AddFetchConverter(Word DBType, Integer DBLengthMin, Integer DBLengthMax, Integer DBScaleMin,
                                          Integer DBScaleMax, Word RequiredDataType)
{
    AddFetchConverter(new TFetchConverter(DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax,
                                          RequiredDataType, RequiredDataType));
}

void TConverterManager::AddFetchConverter(Word DBType, Integer DBLengthMin, Integer DBLengthMax, Integer DBScaleMin,
                                          Integer DBScaleMax, Word RequiredDataType, Word DestDataType,
                                          TCalcSizeFunc CalcLength, TCalcSizeFunc CalcScale)
{
    AddFetchConverter(new TFetchConverter(DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax,
                                          RequiredDataType, DestDataType, std::move(CalcLength),
                                          std::move(CalcScale)));
}

void TConverterManager::AddOnDemandConverter(TOnDemandConverter* OnDemandConverter)
{
    assert(OnDemandConverter);
    FOnDemandConverters.Add(OnDemandConverter);
}

void TConverterManager::AddOnDemandConverter(Word SourceType, Word DestType, TConvertProcedure GetDataConverter,
                                             TConvertProcedure PutDataConverter, TCalcSizeFunc CalcLength,
                                             TCalcSizeFunc CalcScale)
{
    AddOnDemandConverter(new TOnDemandConverter(SourceType, DestType, GetDataConverter, PutDataConverter,
                                                std::move(CalcLength), std::move(CalcScale)));
}

TFetchConverter* TConverterManager::DetectFetchConverter(Word DBType, Integer DBLength, Integer DBScale,
                                                         Word DestDataType) const
{
    for (Integer i = 0; i < GetFetchConverterCount(); ++i) {
        TFetchConverter* c = GetFetchConverter(i);
        if (c->Matches(DBType, DBLength, DBScale, DestDataType))
            return c;
    }
    return nullptr;
}

TOnDemandConverter* TConverterManager::DetectOnDemandConverter(Word SourceDataType, Word DestDataType) const
{
    for (Integer i = 0; i < GetOnDemandConverterCount(); ++i) {
        TOnDemandConverter* c = GetOnDemandConverter(i);
        if (c->GetSourceDataType() == SourceDataType && c->GetDestDataType() == DestDataType)
            return c;
    }
    return nullptr;
}
