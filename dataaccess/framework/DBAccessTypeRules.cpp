// Data type map rules of the components: the field types a rule may name,
// the rule collections of connections and datasets with their validation,
// the text form from which rules are read, and the hand-over to the rules
// of a server object, which applies them when result columns are described.
//
// A rule in text form:
//
//   Rule   := Source "-" ">" Target [ "," "IgnoreErrors" ] [ ";" ]
//   Source := "[" FieldName "]" | DBTypeName [ "(" Range [ "," Range ] ")" ]
//   Target := FieldTypeName [ "(" Number [ "," Number ] ")" ]
//   Range  := Number "." "." Number
//   Number := an integer, or ANY (any letter case) for an open bound (-1)
//
// for example "varchar(1..10) -> String(10)" or "[Price] -> Float". Names
// may contain blanks ("[Unit Price]"), so blanks are tokens while a name is
// read and skipped everywhere else.
#include "framework/DBAccess.h"

#include "rtl/Lists.h"
#include "rtl/StrUtils.h"

#include <cassert>

// ===========================================================================
// Field type registry

namespace {

struct TFieldTypeEntry {
    TFieldType Type;
    const Char* Name;
    bool Length;
    bool Scale;
};

// The order is the order of lookup: a type listed twice is found first here.
constexpr TFieldTypeEntry kFieldTypes[] = {
    {ftBoolean, u"Boolean", false, false},    {ftShortint, u"Shortint", false, false},
    {ftByte, u"Byte", false, false},          {ftSmallint, u"Smallint", false, false},
    {ftWord, u"Word", false, false},          {ftInteger, u"Integer", false, false},
    {ftLongWord, u"LongWord", false, false},  {ftLargeint, u"Largeint", false, false},
    {ftFloat, u"Float", false, false},        {ftExtended, u"Extended", false, false},
    {ftSingle, u"Single", false, false},      {ftCurrency, u"Currency", false, false},
    {ftBCD, u"BCD", true, true},              {ftFMTBcd, u"FMTBCD", true, true},
    {ftDate, u"Date", false, false},          {ftTime, u"Time", false, false},
    {ftDateTime, u"DateTime", false, false},  {ftTimeStamp, u"TimeStamp", false, false},
    {ftString, u"String", true, false},       {ftWideString, u"WideString", true, false},
    {ftMemo, u"Memo", false, false},          {ftWideMemo, u"WideMemo", false, false},
    {ftBytes, u"Bytes", true, false},         {ftVarBytes, u"VarBytes", true, false},
    {ftBlob, u"Blob", false, false},          {ftGuid, u"Guid", false, false},
};

}  // namespace

void TFieldTypeInfos::Add(TFieldType FieldType, const String& Name, bool Length, bool Scale)
{
    FTypeInfos.push_back(std::make_unique<TFieldTypeInfo>(FieldType, Name, Length, Scale));
}

void TFieldTypeInfos::Delete(Integer Index)
{
    if (Index < 0 || Index >= GetCount())
        throw EListError(u"List index out of bounds (%d)", {Index});
    FTypeInfos.erase(FTypeInfos.begin() + Index);
}

TFieldTypeInfo* TFieldTypeInfos::GetTypeInfo(Integer Index) const
{
    if (Index < 0 || Index >= GetCount())
        throw EListError(u"List index out of bounds (%d)", {Index});
    return FTypeInfos[Index].get();
}

TFieldTypeInfo* TFieldTypeInfos::FindTypeInfo(TFieldType FieldType) const
{
    for (const auto& Info : FTypeInfos)
        if (Info->GetFieldType() == FieldType)
            return Info.get();
    return nullptr;
}

TFieldTypeInfo* TFieldTypeInfos::FindTypeInfo(const String& Name) const
{
    const String Key = AnsiUpperCase(Trim(Name));
    for (const auto& Info : FTypeInfos)
        if (AnsiUpperCase(Info->GetName()) == Key)
            return Info.get();
    return nullptr;
}

std::unique_ptr<EInvalidFieldTypeMapping> TFieldTypeInfos::Check(TFieldType FieldType, Integer Length,
                                                                  Integer Scale) const
{
    if (FieldType == ftUnknown)
        return std::make_unique<EInvalidFieldTypeMapping>(String(SFieldTypeNotDefined));
    const TFieldTypeInfo* Info = FindTypeInfo(FieldType);
    if (Info == nullptr)
        return std::make_unique<EInvalidFieldTypeMapping>(SUnsupportedFieldType,
                                                          TVarRecList{IntToStr(static_cast<int>(FieldType))});
    if (Length != -1 && !Info->GetLength())
        return std::make_unique<EInvalidFieldTypeMapping>(SFieldTypeLengthNotAllowed, TVarRecList{Info->GetName()});
    if (Scale != -1 && !Info->GetScale())
        return std::make_unique<EInvalidFieldTypeMapping>(SFieldTypeScaleNotAllowed, TVarRecList{Info->GetName()});
    return nullptr;
}

TFieldTypeInfos& DAFieldTypeInfos()
{
    // Never destroyed: rules may still be checked while the process ends.
    static TFieldTypeInfos* const Instance = [] {
        auto* Infos = new TFieldTypeInfos;
        for (const auto& E : kFieldTypes)
            Infos->Add(E.Type, E.Name, E.Length, E.Scale);
        return Infos;
    }();
    return *Instance;
}

const TDAFieldTypeMap* TDAFieldTypeMap::ClassType()
{
    static const TDAFieldTypeMap Map;
    return &Map;
}

// ===========================================================================
// TDAMapRule

void TDAMapRule::AssignTo(TPersistent* Dest) const
{
    TMapRule::AssignTo(Dest);
    if (auto* R = dynamic_cast<TDAMapRule*>(Dest)) {
        R->FFieldType = FFieldType;
        if (auto* Rules = dynamic_cast<TDAMapRules*>(R->GetCollection()))
            Rules->RulesChanged();
    }
}

void TDAMapRule::DefineProperties(TFiler* Filer)
{
    TMapRule::DefineProperties(Filer);
    Filer->DefineProperty(
        u"FieldName", [this](TReader* R) { SetFieldName(R->ReadString()); },
        [this](TWriter* W) { W->WriteString(GetFieldName()); }, !GetFieldName().empty());
    Filer->DefineProperty(
        u"DBType",
        [this](TReader* R) {
            const Int64 V = R->ReadInt64();
            if (V < 0 || V > 0xFFFF)
                throw EReadError(u"Invalid property value");
            SetDBType(static_cast<Word>(V));
        },
        [this](TWriter* W) { W->WriteInteger(GetDBType()); }, GetDBType() != 0);
    struct TBound {
        const Char* Name;
        Integer (TMapRule::*Get)() const;
        void (TMapRule::*Set)(Integer);
    };
    static const TBound Bounds[] = {
        {u"DBLengthMin", &TMapRule::GetDBLengthMin, &TMapRule::SetDBLengthMin},
        {u"DBLengthMax", &TMapRule::GetDBLengthMax, &TMapRule::SetDBLengthMax},
        {u"DBScaleMin", &TMapRule::GetDBScaleMin, &TMapRule::SetDBScaleMin},
        {u"DBScaleMax", &TMapRule::GetDBScaleMax, &TMapRule::SetDBScaleMax},
        {u"FieldLength", &TMapRule::GetFieldLength, &TMapRule::SetFieldLength},
        {u"FieldScale", &TMapRule::GetFieldScale, &TMapRule::SetFieldScale},
    };
    for (const TBound& B : Bounds) {
        // FieldType is stored between the server bounds and the field ones.
        if (B.Get == &TMapRule::GetFieldLength)
            Filer->DefineProperty(
                u"FieldType",
                [this](TReader* R) {
                    TFieldType T;
                    if (!IdentToFieldType(R->ReadIdent(), T))
                        throw EReadError(u"Invalid property value");
                    FFieldType = T;
                },
                [this](TWriter* W) { W->WriteIdent(FieldTypeIdent(FFieldType)); }, FFieldType != ftUnknown);
        Filer->DefineProperty(
            B.Name, [this, &B](TReader* R) { (this->*B.Set)(R->ReadInteger()); },
            [this, &B](TWriter* W) { W->WriteInteger((this->*B.Get)()); }, (this->*B.Get)() != -1);
    }
    Filer->DefineProperty(
        u"IgnoreErrors", [this](TReader* R) { SetIgnoreErrors(R->ReadBoolean()); },
        [this](TWriter* W) { W->WriteBoolean(GetIgnoreErrors()); }, GetIgnoreErrors());
}

// ===========================================================================
// TDAMapRules

void RaiseMappingError(const EDataTypeMappingError& Error)
{
    // Callers catch the classes apart, so the answer is raised as what it is.
    if (auto* E = dynamic_cast<const EInvalidFieldTypeMapping*>(&Error))
        throw *E;
    if (auto* E = dynamic_cast<const EInvalidDBTypeMapping*>(&Error))
        throw *E;
    if (auto* E = dynamic_cast<const EInvalidMapRuleExpression*>(&Error))
        throw *E;
    if (auto* E = dynamic_cast<const EUnsupportedDataTypeMapping*>(&Error))
        throw *E;
    if (auto* E = dynamic_cast<const EDataMappingError*>(&Error))
        throw *E;
    throw Error;
}

std::unique_ptr<EDataTypeMappingError> TDAMapRules::CheckRule(const String&, Word, Integer, Integer, Integer,
                                                              Integer, TFieldType FieldType, Integer FieldLength,
                                                              Integer FieldScale) const
{
    return GetFieldTypeInfos()->Check(FieldType, FieldLength, FieldScale);
}

std::unique_ptr<EDataTypeMappingError> CheckComponentMapRule(const TDAMapRules& Rules, const String& FieldName,
                                                             Word DBType, Integer DBLengthMin, Integer DBLengthMax,
                                                             Integer DBScaleMin, Integer DBScaleMax,
                                                             TFieldType FieldType, Integer FieldLength,
                                                             Integer FieldScale)
{
    if (auto Error = Rules.TDAMapRules::CheckRule(FieldName, DBType, DBLengthMin, DBLengthMax, DBScaleMin,
                                                  DBScaleMax, FieldType, FieldLength, FieldScale))
        return Error;
    return DBTypeInfos().Check(DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax, FieldName.empty());
}

// ===========================================================================
// TDAConnectionMapRules

Word TDAConnectionMapRules::GetDataType(TFieldType FieldType) const
{
    return FConnection->GetFieldTypeMapClass()->GetDataType(FieldType);
}

TFieldTypeInfos* TDAConnectionMapRules::GetFieldTypeInfos() const
{
    const auto* Map = dynamic_cast<const TDAFieldTypeMap*>(FConnection->GetFieldTypeMapClass());
    return Map != nullptr ? Map->GetFieldTypeInfos() : &DAFieldTypeInfos();
}

std::unique_ptr<EDataTypeMappingError> TDAConnectionMapRules::CheckRule(const String& FieldName, Word DBType,
                                                                        Integer DBLengthMin, Integer DBLengthMax,
                                                                        Integer DBScaleMin, Integer DBScaleMax,
                                                                        TFieldType FieldType, Integer FieldLength,
                                                                        Integer FieldScale) const
{
    return CheckComponentMapRule(*this, FieldName, DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax,
                                 FieldType, FieldLength, FieldScale);
}

void TDAConnectionMapRules::RulesChanged()
{
    // The rules reach the server object at the next connect.
    if (!FConnection->IsDestroying())
        FConnection->Disconnect();
}

void TDAMapRules::Update(TCollectionItem* Item)
{
    TMapRules::Update(Item);
    RulesChanged();
}

TDAMapRule* TDAMapRules::AddRule(const String& FieldName, Word DBType, Integer DBLengthMin, Integer DBLengthMax,
                                 Integer DBScaleMin, Integer DBScaleMax, TFieldType FieldType, Integer FieldLength,
                                 Integer FieldScale, bool IgnoreErrors)
{
    if (auto Error = CheckRule(FieldName, DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax, FieldType,
                               FieldLength, FieldScale)) {
        if (FIgnoreInvalidRules)
            return nullptr;
        RaiseMappingError(*Error);
    }
    // The rule is filled before the collection hears of it, so that the
    // change is reported once, complete.
    BeginUpdate();
    TDAMapRule* Rule;
    try {
        TCollectionItem* Item = Add();
        assert(dynamic_cast<TDAMapRule*>(Item) != nullptr);
        Rule = static_cast<TDAMapRule*>(Item);
        Rule->SetFieldName(FieldName);
        Rule->SetDBType(DBType);
        Rule->SetDBLengthMin(DBLengthMin);
        Rule->SetDBLengthMax(DBLengthMax);
        Rule->SetDBScaleMin(DBScaleMin);
        Rule->SetDBScaleMax(DBScaleMax);
        Rule->SetFieldType(FieldType);
        Rule->SetFieldLength(FieldLength);
        Rule->SetFieldScale(FieldScale);
        Rule->SetIgnoreErrors(IgnoreErrors);
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
    return Rule;
}

TDAMapRule* TDAMapRules::AddDBTypeRule(Word DBType, TFieldType FieldType, bool IgnoreErrors)
{
    return AddRule(String(), DBType, -1, -1, -1, -1, FieldType, -1, -1, IgnoreErrors);
}

TDAMapRule* TDAMapRules::AddDBTypeRule(Word DBType, TFieldType FieldType, Integer FieldLength, bool IgnoreErrors)
{
    return AddRule(String(), DBType, -1, -1, -1, -1, FieldType, FieldLength, -1, IgnoreErrors);
}

TDAMapRule* TDAMapRules::AddDBTypeRule(Word DBType, TFieldType FieldType, Integer FieldLength, Integer FieldScale,
                                       bool IgnoreErrors)
{
    return AddRule(String(), DBType, -1, -1, -1, -1, FieldType, FieldLength, FieldScale, IgnoreErrors);
}

TDAMapRule* TDAMapRules::AddDBTypeRule(Word DBType, Integer DBLengthMin, Integer DBLengthMax, TFieldType FieldType,
                                       bool IgnoreErrors)
{
    return AddRule(String(), DBType, DBLengthMin, DBLengthMax, -1, -1, FieldType, -1, -1, IgnoreErrors);
}

TDAMapRule* TDAMapRules::AddDBTypeRule(Word DBType, Integer DBLengthMin, Integer DBLengthMax, TFieldType FieldType,
                                       Integer FieldLength, bool IgnoreErrors)
{
    return AddRule(String(), DBType, DBLengthMin, DBLengthMax, -1, -1, FieldType, FieldLength, -1, IgnoreErrors);
}

TDAMapRule* TDAMapRules::AddDBTypeRule(Word DBType, Integer DBLengthMin, Integer DBLengthMax, Integer DBScaleMin,
                                       Integer DBScaleMax, TFieldType FieldType, bool IgnoreErrors)
{
    return AddRule(String(), DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax, FieldType, -1, -1,
                   IgnoreErrors);
}

TDAMapRule* TDAMapRules::AddDBTypeRule(Word DBType, Integer DBLengthMin, Integer DBLengthMax, Integer DBScaleMin,
                                       Integer DBScaleMax, TFieldType FieldType, Integer FieldLength,
                                       Integer FieldScale, bool IgnoreErrors)
{
    return AddRule(String(), DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax, FieldType, FieldLength,
                   FieldScale, IgnoreErrors);
}

TDAMapRule* TDAMapRules::AddFieldNameRule(const String& FieldName, TFieldType FieldType, bool IgnoreErrors)
{
    return AddRule(FieldName, 0, -1, -1, -1, -1, FieldType, -1, -1, IgnoreErrors);
}

TDAMapRule* TDAMapRules::AddFieldNameRule(const String& FieldName, TFieldType FieldType, Integer FieldLength,
                                          bool IgnoreErrors)
{
    return AddRule(FieldName, 0, -1, -1, -1, -1, FieldType, FieldLength, -1, IgnoreErrors);
}

TDAMapRule* TDAMapRules::AddFieldNameRule(const String& FieldName, TFieldType FieldType, Integer FieldLength,
                                          Integer FieldScale, bool IgnoreErrors)
{
    return AddRule(FieldName, 0, -1, -1, -1, -1, FieldType, FieldLength, FieldScale, IgnoreErrors);
}

void TDAMapRules::WriteToRules(TCRMapRules* Rules) const
{
    Rules->Clear();
    Rules->SetIgnoreInvalidRules(FIgnoreInvalidRules);
    for (int I = 0; I < GetCount(); ++I) {
        const TDAMapRule* R = GetItem(I);
        Rules->AddRule(R->GetFieldName(), R->GetDBType(), R->GetDBLengthMin(), R->GetDBLengthMax(),
                       R->GetDBScaleMin(), R->GetDBScaleMax(), GetDataType(R->GetFieldType()), R->GetFieldLength(),
                       R->GetFieldScale(), R->GetIgnoreErrors());
    }
}

// ----- rule text -----------------------------------------------------------

namespace {

// Lexem codes of the base lexer's symbol table that the grammar uses.
constexpr Integer lxOpen = 8;
constexpr Integer lxClose = 9;
constexpr Integer lxComma = 12;
constexpr Integer lxMinus = 13;
constexpr Integer lxDot = 14;
constexpr Integer lxSemicolon = 17;
constexpr Integer lxGreater = 20;
constexpr Integer lxLeftBracket = 23;
constexpr Integer lxRightBracket = 25;

// The token stream of one rule text, with the grammar's error messages.
class TRuleReader {
public:
    explicit TRuleReader(TParser& Parser) : FParser(Parser) {}

    Integer Next(bool Blanks = false)
    {
        FParser.SetOmitBlank(!Blanks);
        FCode = FParser.GetNext(FLexem);
        return FCode;
    }
    // The next token, which must exist.
    Integer NextRequired(bool Blanks = false)
    {
        Next(Blanks);
        if (FCode == lcEnd || FCode == lxSemicolon)
            throw EInvalidMapRuleExpression(String(SUnexpectedEndOfMapRuleExpression));
        return FCode;
    }
    [[noreturn]] void Expected(const String& What) const
    {
        if (What.empty())
            throw EInvalidMapRuleExpression(String(SInvalidMapRuleExpression));
        throw EInvalidMapRuleExpression(SExpectedInMapRuleExpression, {What, FLexem});
    }
    void ExpectSymbol(Integer Code)
    {
        NextRequired();
        if (FCode != Code)
            Expected(FParser.GetSymbolByCode(Code));
    }
    Integer Number()
    {
        NextRequired();
        if (FLexem.empty())
            Expected(String());
        if (FCode == lcIdent && AnsiSameText(FLexem, u"ANY"))
            return -1;
        Integer Value;
        if (FCode != lcNumber || !TryStrToInt(FLexem, Value))
            Expected(u"Integer value");
        return Value;
    }
    // Tokens up to (not including) the first of Stops, blanks included; the
    // stop token is left as the current one (lcEnd at the end of the text).
    String NameUpTo(std::initializer_list<Integer> Stops, bool EndAllowed)
    {
        String Name;
        for (;;) {
            Next(true);
            if (FCode == lcEnd) {
                if (!EndAllowed)
                    throw EInvalidMapRuleExpression(String(SUnexpectedEndOfMapRuleExpression));
                return Name;
            }
            for (Integer S : Stops)
                if (FCode == S)
                    return Name;
            Name += FLexem;
        }
    }

    Integer Code() const { return FCode; }
    const String& Lexem() const { return FLexem; }

private:
    TParser& FParser;
    Integer FCode = lcEnd;
    String FLexem;
};

}  // namespace

bool TDAMapRules::ParseRule(TParser& Parser)
{
    String FieldName;
    Word DBType = 0;
    Integer DBLengthMin = -1, DBLengthMax = -1, DBScaleMin = -1, DBScaleMax = -1;
    TFieldType FieldType = ftUnknown;
    Integer FieldLength = -1, FieldScale = -1;
    bool IgnoreErrors = false;

    TRuleReader R(Parser);
    if (R.Next() == lcEnd)
        return false;

    if (R.Code() == lxLeftBracket) {
        FieldName = R.NameUpTo({lxRightBracket}, false);
        R.ExpectSymbol(lxMinus);
    } else {
        String TypeName = R.Lexem();
        if (R.Code() == lxSemicolon)
            throw EInvalidMapRuleExpression(String(SUnexpectedEndOfMapRuleExpression));
        if (R.Code() != lxOpen && R.Code() != lxMinus)
            TypeName += R.NameUpTo({lxOpen, lxMinus}, false);
        else
            TypeName.clear();
        const TDBTypeInfo* Info = DBTypeInfos().FindTypeInfo(TypeName, 0);
        if (Info == nullptr)
            throw EInvalidDBTypeMapping(SUnsupportedDBType, {Trim(TypeName)});
        DBType = Info->GetDBType();
        if (R.Code() == lxOpen) {
            DBLengthMin = R.Number();
            R.ExpectSymbol(lxDot);
            R.ExpectSymbol(lxDot);
            DBLengthMax = R.Number();
            R.NextRequired();
            if (R.Code() == lxComma) {
                DBScaleMin = R.Number();
                R.ExpectSymbol(lxDot);
                R.ExpectSymbol(lxDot);
                DBScaleMax = R.Number();
                R.NextRequired();
            }
            if (R.Code() != lxClose)
                R.Expected(Parser.GetSymbolByCode(lxClose));
            R.ExpectSymbol(lxMinus);
        }
    }
    R.ExpectSymbol(lxGreater);

    const String TypeName = R.NameUpTo({lxOpen, lxComma, lxSemicolon}, true);
    const TFieldTypeInfo* FieldInfo = GetFieldTypeInfos()->FindTypeInfo(TypeName);
    if (FieldInfo == nullptr)
        throw EInvalidFieldTypeMapping(SUnsupportedFieldType, {Trim(TypeName)});
    FieldType = FieldInfo->GetFieldType();
    // The stop token of the name is current; blanks after the name are
    // skipped by reading on.
    Integer Code = R.Code();
    if (Code == lcBlank)
        Code = R.Next();
    if (Code == lxOpen) {
        FieldLength = R.Number();
        R.NextRequired();
        if (R.Code() == lxComma) {
            FieldScale = R.Number();
            R.NextRequired();
        }
        if (R.Code() != lxClose)
            R.Expected(Parser.GetSymbolByCode(lxClose));
        Code = R.Next();
    }
    if (Code == lxComma) {
        R.NextRequired();
        if (R.Code() != lcIdent || !AnsiSameText(R.Lexem(), u"IGNOREERRORS"))
            R.Expected(u"IgnoreErrors");
        IgnoreErrors = true;
        Code = R.Next();
    }
    if (Code != lcEnd && Code != lxSemicolon)
        R.Expected(u"End of Rule");

    AddRule(FieldName, DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax, FieldType, FieldLength, FieldScale,
            IgnoreErrors);
    return Code == lxSemicolon;
}

void TDAMapRules::AddRule(const String& Rule)
{
    TParser Parser(Rule);
    Parser.SetUppered(false);
    ParseRule(Parser);
}

void TDAMapRules::AddRules(const String& Rules)
{
    TParser Parser(Rules);
    Parser.SetUppered(false);
    while (ParseRule(Parser)) {
    }
}
