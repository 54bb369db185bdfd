// The server-type registry and the mapping rules. The converter primitives
// live in the CRDataTypeMap*.cpp companions of this module.
#include "typemap/CRDataTypeMap.h"

#include "rtl/StrUtils.h"

#include <cassert>

// ---------------------------------------------------------------------------
// TDBTypeInfos

TDBTypeInfo* TDBTypeInfos::GetTypeInfo(Integer Index) const
{
    return static_cast<TDBTypeInfo*>(FTypeInfos.GetItem(Index));
}

void TDBTypeInfos::Add(Word DBType, const String& Name, bool Length, bool Scale)
{
    FTypeInfos.Add(new TDBTypeInfo(DBType, Name, Length, Scale));
}

void TDBTypeInfos::Delete(Integer Index)
{
    FTypeInfos.Delete(Index);
}

void TDBTypeInfos::Clear()
{
    FTypeInfos.Clear();
}

TDBTypeInfo* TDBTypeInfos::FindTypeInfo(Word DBType) const
{
    for (Integer i = 0; i < GetCount(); ++i) {
        TDBTypeInfo* info = GetTypeInfo(i);
        if (info->GetDBType() == DBType)
            return info;
    }
    return nullptr;
}

TDBTypeInfo* TDBTypeInfos::FindTypeInfo(const String& Name, Word DBProvider) const
{
    const String wanted = AnsiUpperCase(Trim(Name));
    for (Integer i = 0; i < GetCount(); ++i) {
        TDBTypeInfo* info = GetTypeInfo(i);
        if (DBProvider != 0 && info->GetDBProvider() != DBProvider)
            continue;
        if (AnsiUpperCase(info->GetName()) == wanted)
            return info;
    }
    return nullptr;
}

std::unique_ptr<EInvalidDBTypeMapping> TDBTypeInfos::Check(Word DBType, Integer LengthMin, Integer LengthMax,
                                                           Integer ScaleMin, Integer ScaleMax,
                                                           bool IsDBTypeRequired) const
{
    // The order of the tests decides which problem is reported when a rule
    // has several.
    if (DBType == 0) {
        if (IsDBTypeRequired)
            return std::make_unique<EInvalidDBTypeMapping>(String(SDBTypeNotDefined));
        return nullptr;
    }
    const TDBTypeInfo* info = FindTypeInfo(DBType);
    if (!info)
        return std::make_unique<EInvalidDBTypeMapping>(SUnsupportedDBType, TVarRecList{IntToStr(DBType)});
    if (!info->GetLength() && (LengthMin != -1 || LengthMax != -1))
        return std::make_unique<EInvalidDBTypeMapping>(SDBTypeLengthNotAllowed, TVarRecList{info->GetName()});
    if (!info->GetScale() && (ScaleMin != -1 || ScaleMax != -1))
        return std::make_unique<EInvalidDBTypeMapping>(SDBTypeScaleNotAllowed, TVarRecList{info->GetName()});
    return nullptr;
}

TDBTypeInfos& DBTypeInfos()
{
    // Never destroyed: a provider's clean-up may still look a type up while
    // the process ends.
    static TDBTypeInfos* const instance = new TDBTypeInfos;
    return *instance;
}

// ---------------------------------------------------------------------------
// Mapping rules

bool TMapRule::MatchesDBType(Integer T, Integer L, Integer S) const
{
    if (FDBType != T)
        return false;
    if (L != -1 && !((FDBLengthMin == -1 || FDBLengthMin <= L) && (FDBLengthMax == -1 || FDBLengthMax >= L)))
        return false;
    if (S != -1 && !((FDBScaleMin == -1 || FDBScaleMin <= S) && (FDBScaleMax == -1 || FDBScaleMax >= S)))
        return false;
    return true;
}

void TMapRule::AssignTo(TPersistent* Dest) const
{
    // Any other destination is silently left alone: rule collections are
    // copied into collections of other item classes by their owners.
    auto* rule = dynamic_cast<TMapRule*>(Dest);
    if (!rule)
        return;
    rule->FFieldName = FFieldName;
    rule->FDBType = FDBType;
    rule->FDBLengthMin = FDBLengthMin;
    rule->FDBLengthMax = FDBLengthMax;
    rule->FDBScaleMin = FDBScaleMin;
    rule->FDBScaleMax = FDBScaleMax;
    rule->FFieldLength = FFieldLength;
    rule->FFieldScale = FFieldScale;
    rule->FIgnoreErrors = FIgnoreErrors;
}

void TCRMapRule::AssignTo(TPersistent* Dest) const
{
    TMapRule::AssignTo(Dest);
    if (auto* rule = dynamic_cast<TCRMapRule*>(Dest))
        rule->FDataType = FDataType;
}

TCRMapRule* TCRMapRules::AddRule(const String& FieldName, Word DBType, Integer DBLengthMin, Integer DBLengthMax,
                                 Integer DBScaleMin, Integer DBScaleMax, Word DataType, Integer FieldLength,
                                 Integer FieldScale, bool IgnoreErrors)
{
    if (auto error = DBTypeInfos().Check(DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax, FieldName.empty())) {
        if (FIgnoreInvalidRules)
            return nullptr;
        throw EInvalidDBTypeMapping(*error);
    }
    auto* rule = static_cast<TCRMapRule*>(Add());
    assert(dynamic_cast<TCRMapRule*>(static_cast<TCollectionItem*>(rule)));
    rule->SetFieldName(FieldName);
    rule->SetDBType(DBType);
    rule->SetDBLengthMin(DBLengthMin);
    rule->SetDBLengthMax(DBLengthMax);
    rule->SetDBScaleMin(DBScaleMin);
    rule->SetDBScaleMax(DBScaleMax);
    rule->SetDataType(DataType);
    rule->SetFieldLength(FieldLength);
    rule->SetFieldScale(FieldScale);
    rule->SetIgnoreErrors(IgnoreErrors);
    return rule;
}

TCRMapRule* TCRMapRules::DetectFieldNameMapRule(const String& FieldName, Integer DBType, Integer DBLength,
                                                Integer DBScale) const
{
    const String wanted = AnsiUpperCase(FieldName);
    for (int i = 0; i < GetCount(); ++i) {
        TCRMapRule* rule = GetItem(i);
        if (rule->GetFieldName().empty() || AnsiUpperCase(rule->GetFieldName()) != wanted)
            continue;
        if (rule->GetDBType() == 0 || rule->MatchesDBType(DBType, DBLength, DBScale))
            return rule;
    }
    return nullptr;
}

TCRMapRule* TCRMapRules::DetectDBTypeMapRule(Integer DBType, Integer DBLength, Integer DBScale) const
{
    for (int i = 0; i < GetCount(); ++i) {
        TCRMapRule* rule = GetItem(i);
        if (rule->GetDBType() == 0 || !rule->GetFieldName().empty())
            continue;
        if (rule->MatchesDBType(DBType, DBLength, DBScale))
            return rule;
    }
    return nullptr;
}
