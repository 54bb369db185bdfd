// Run-time edits of a dataset's select text: WHERE and ORDER BY clause
// edits with the BaseSQL snapshot, the FilterSQL condition, the named
// condition list, and the assembly of FinalSQL, the text that goes to the
// server. The text surgery itself belongs to the SQL clause routines of the
// record store's parser unit; here they get the dataset's parser class and
// the macro character, so that a macro named like a keyword is no clause.
#include "framework/DBAccessDataSet.h"

#include "rtl/StrUtils.h"

#include <vector>

namespace {

// The trimmed pieces of a ";"-separated list.
std::vector<String> SplitFields(const String& Text)
{
    std::vector<String> Result;
    size_t Start = 0;
    for (;;) {
        size_t End = Text.find(u';', Start);
        Result.push_back(Trim(Text.substr(Start, End == String::npos ? String::npos : End - Start)));
        if (End == String::npos)
            break;
        Start = End + 1;
    }
    return Result;
}

} // namespace

// ---------------------------------------------------------------------------
// Clause routines

TSQLParserClass TCustomDADataSet::GetParserClass() const
{
    return FICommand != nullptr ? FICommand->GetParserClass() : SQLParserClassOf<TSQLParser>();
}

String TCustomDADataSet::GetFromClause() const
{
    return SQLGetFrom(GetSQL()->GetText(), GetParserClass(), false, MacroChar);
}

String TCustomDADataSet::GetWhereClause() const
{
    return SQLGetWhere(GetSQL()->GetText(), GetParserClass(), false, MacroChar);
}

String TCustomDADataSet::AddWhereCondition(const String& Text, const String& Condition) const
{
    return SQLAddWhere(Text, Condition, GetParserClass(), MacroChar);
}

String TCustomDADataSet::DeleteWhereCondition(const String& Text) const
{
    return SQLSetWhere(Text, String(), GetParserClass(), false);
}

String TCustomDADataSet::GetOrderByClause(const String& Text) const
{
    return SQLGetOrderBy(Text, GetParserClass());
}

String TCustomDADataSet::SetOrderByClause(const String& Text, const String& Fields) const
{
    return SQLSetOrderBy(Text, Fields, GetParserClass());
}

// ---------------------------------------------------------------------------
// Public clause edits

void TCustomDADataSet::ReplaceSQLForClauseEdit(const String& NewText)
{
    const String Current = GetSQL()->GetText();
    if (NewText == Trim(Current))
        return;
    // The snapshot survives the text change, which clears it for any other
    // change of the SQL.
    const String Base = FBaseSQL.empty() ? Current : FBaseSQL;
    SetSQLText(NewText);
    FBaseSQL = Base;
}

void TCustomDADataSet::AddWhere(const String& Condition)
{
    BeforeClauseEdit();
    ReplaceSQLForClauseEdit(AddWhereCondition(Trim(GetSQL()->GetText()), Condition));
}

void TCustomDADataSet::DeleteWhere()
{
    BeforeClauseEdit();
    ReplaceSQLForClauseEdit(DeleteWhereCondition(Trim(GetSQL()->GetText())));
}

void TCustomDADataSet::SetOrderBy(const String& Fields)
{
    BeforeClauseEdit();
    ReplaceSQLForClauseEdit(SetOrderByClause(Trim(GetSQL()->GetText()), Fields));
}

String TCustomDADataSet::GetOrderBy()
{
    BeforeClauseEdit();
    return GetOrderByClause(Trim(GetSQL()->GetText()));
}

void TCustomDADataSet::SaveSQL()
{
    FBaseSQL = GetSQL()->GetText();
}

void TCustomDADataSet::RestoreSQL()
{
    if (FBaseSQL.empty())
        return;
    const String Base = FBaseSQL;
    SetSQLText(Base);
    FBaseSQL.clear();
}

String TCustomDADataSet::GetBaseSQL() const
{
    String Text = FBaseSQL.empty() ? GetSQL()->GetText() : FBaseSQL;
    if (FMacros->GetCount() > 0)
        FMacros->Expand(Text);
    return Text;
}

// ---------------------------------------------------------------------------
// FilterSQL and FinalSQL

void TCustomDADataSet::SetFilterSQL(const String& Value)
{
    if (Value == FFilterSQL)
        return;
    const String Old = FFilterSQL;
    FFilterSQL = Trim(Value);
    const bool WasActive = GetActive();
    if (GetComponentState().Contains(csReading))
        return;
    Close();
    UnPrepare();
    FCommand->ScanParams();
    UnPrepare();
    if (!WasActive)
        return;
    try {
        Open();
        if (GetFiltered() && !GetFilter().empty()) {
            Data->FilterUpdated();
            Resync({});
            First();
        }
    } catch (...) {
        FFilterSQL = Old;
        FCommand->ScanParams();
        throw;
    }
}

String TCustomDADataSet::GetFinalSQLVirtual() const
{
    String Result = FCommand->GetFinalSQL();
    if (!FFilterSQL.empty())
        Result = AddWhereCondition(Result, FFilterSQL);
    if (GetMasterSource() != nullptr && !FMasterFields.empty() && !FDetailFields.empty() &&
        !FOptions->GetLocalMasterDetail()) {
        TSQLInfo* Info = GetSQLInfo();
        const bool Quote = FOptions->GetQuoteNames();
        const bool Nullable = FOptions->GetMasterFieldsNullable();
        // The two lists walk together until either ends.
        const std::vector<String> Masters = SplitFields(FMasterFields);
        const std::vector<String> Details = SplitFields(FDetailFields);
        String Link;
        for (size_t I = 0; I < Masters.size() && I < Details.size(); ++I) {
            const String M = Info->NormalizeName(Masters[I], Info->ParamQuoteAllowed() && Quote);
            const String D = Info->NormalizeName(Details[I], Quote);
            String Pair;
            if (Nullable)
                Pair = u" ( ( " + D + u" = :" + M + u" ) OR " + u"( ( " + D + u" IS NULL ) AND ( :" + M +
                       u" IS NULL ) ) )";
            else
                Pair = D + u" = :" + M;
            if (!Link.empty())
                Link += u" AND ";
            Link += Pair;
        }
        if (!Link.empty())
            Result = AddWhereCondition(Result, Link);
    }
    return Result;
}

// ---------------------------------------------------------------------------
// TDACondition

TDAConditions* TDACondition::Conditions() const
{
    return dynamic_cast<TDAConditions*>(GetCollection());
}

void TDACondition::SetName(const String& Value)
{
    FName = Value;
}

void TDACondition::SetValue(const String& Value)
{
    if (Value == FValue)
        return;
    FValue = Value;
    if (TDAConditions* C = Conditions(); C != nullptr && C->GetEnabled())
        C->Enable();
}

void TDACondition::SetEnabled(bool Value)
{
    if (Value == FEnabled)
        return;
    FEnabled = Value;
    if (TDAConditions* C = Conditions(); C != nullptr && C->GetEnabled())
        C->Enable();
}

void TDACondition::AssignTo(TPersistent* Dest) const
{
    auto* D = dynamic_cast<TDACondition*>(Dest);
    if (D == nullptr) {
        TCollectionItem::AssignTo(Dest);
        return;
    }
    D->FName = FName;
    D->FValue = FValue;
    D->FEnabled = FEnabled;
}

void TDACondition::DefineProperties(TFiler* Filer)
{
    TCollectionItem::DefineProperties(Filer);
    Filer->DefineProperty(
        u"Name", [this](TReader* R) { FName = R->ReadString(); }, [this](TWriter* W) { W->WriteString(FName); },
        !FName.empty());
    Filer->DefineProperty(
        u"Value", [this](TReader* R) { FValue = R->ReadString(); }, [this](TWriter* W) { W->WriteString(FValue); },
        !FValue.empty());
    Filer->DefineProperty(
        u"Enabled", [this](TReader* R) { FEnabled = R->ReadBoolean(); },
        [this](TWriter* W) { W->WriteBoolean(FEnabled); }, !FEnabled);
}

// ---------------------------------------------------------------------------
// TDAConditions

TDAConditions::TDAConditions(TPersistent* Owner) : TCollection(Owner, CollectionItemClass<TDACondition>()) {}

TCustomDADataSet* TDAConditions::OwnerDataSet() const
{
    return dynamic_cast<TCustomDADataSet*>(GetOwner());
}

Integer TDAConditions::IndexOf(const String& Name) const
{
    if (Name.empty())
        return -1;
    for (Integer I = 0; I < GetCount(); ++I)
        if (CompareText(GetItem(I)->GetName(), Name) == 0)
            return I;
    return -1;
}

TDACondition* TDAConditions::Find(const String& Name) const
{
    Integer I = IndexOf(Name);
    return I >= 0 ? GetItem(I) : nullptr;
}

TDACondition* TDAConditions::Get(const String& Name) const
{
    TDACondition* C = Find(Name);
    if (C == nullptr)
        throw Exception(u"Condition %s not found", {Name});
    return C;
}

TDACondition* TDAConditions::Add(const String& Name, const String& Value, bool Enabled)
{
    TDACondition* C = Find(Name);
    if (C == nullptr)
        C = static_cast<TDACondition*>(TCollection::Add());
    C->FName = Name;
    C->FValue = Value;
    C->FEnabled = Enabled;
    if (FEnabled)
        Enable();
    return C;
}

void TDAConditions::Delete(Integer Index)
{
    TCollection::Delete(Index);
    if (FEnabled)
        Enable();
}

void TDAConditions::Remove(const String& Name)
{
    Integer I = IndexOf(Name);
    if (I >= 0)
        Delete(I);
}

void TDAConditions::Clear()
{
    TCollection::Clear();
    if (FEnabled)
        Enable();
}

String TDAConditions::GetWhereSQL() const
{
    String Result;
    for (Integer I = 0; I < GetCount(); ++I) {
        TDACondition* C = GetItem(I);
        if (!C->GetEnabled() || C->GetValue().empty())
            continue;
        if (!Result.empty())
            Result += u"\rAND\r";
        Result += u"(" + C->GetValue() + u")";
    }
    return Result;
}

void TDAConditions::Enable()
{
    const String Where = GetWhereSQL();
    TCustomDADataSet* D = OwnerDataSet();
    if (D != nullptr && (!FEnabled || Where != FCurrentEnabledText)) {
        FCurrentEnabledText = Where;
        const bool WasActive = D->GetActive();
        if (!FBaseSQL.empty()) {
            if (D->GetSQL()->GetText() != FBaseSQL)
                D->SetSQLText(FBaseSQL);
        } else
            FBaseSQL = D->GetSQL()->GetText();
        if (!Where.empty())
            D->AddWhere(Where);
        if (WasActive)
            D->Open();
    }
    FEnabled = true;
}

void TDAConditions::Disable()
{
    if (!FEnabled)
        return;
    TCustomDADataSet* D = OwnerDataSet();
    const bool WasActive = D != nullptr && D->GetActive();
    if (D != nullptr && D->GetSQL()->GetText() != FBaseSQL)
        D->SetSQLText(FBaseSQL);
    FBaseSQL.clear();
    FCurrentEnabledText.clear();
    FEnabled = false;
    if (WasActive)
        D->Open();
}

String TDAConditions::GetText() const
{
    TStringList L;
    for (Integer I = 0; I < GetCount(); ++I)
        L.Add(GetItem(I)->GetName() + u"=" + GetItem(I)->GetValue());
    return L.GetText();
}

void TDAConditions::SetText(const String& Value)
{
    Clear();
    TStringList L;
    L.SetText(Value);
    for (Integer I = 0; I < L.GetCount(); ++I) {
        const String Line = L.Get(I);
        // The first "=" that the SQL lexer sees as a sign: one inside a
        // quoted name or string does not split the line.
        TSQLParser Parser(Line);
        Parser.SetOmitBlank(false);
        Parser.SetOmitComment(false);
        String Lexem;
        Integer Pos = -1;
        while (Parser.GetNext(Lexem) != lcEnd) {
            if (Lexem == u"=") {
                Pos = static_cast<Integer>(Parser.CurrPos()) - static_cast<Integer>(Lexem.size());
                break;
            }
        }
        if (Pos < 0)
            continue;
        Add(Line.substr(0, static_cast<size_t>(Pos)), Line.substr(static_cast<size_t>(Pos) + 1), true);
    }
}

void TDAConditions::AssignTo(TPersistent* Dest) const
{
    auto* D = dynamic_cast<TDAConditions*>(Dest);
    if (D == nullptr) {
        TCollection::AssignTo(Dest);
        return;
    }
    D->FBaseSQL = FBaseSQL;
    D->FEnabled = FEnabled;
    D->FCurrentEnabledText = FCurrentEnabledText;
    D->TCollection::Clear();
    for (Integer I = 0; I < GetCount(); ++I) {
        auto* C = static_cast<TDACondition*>(D->TCollection::Add());
        GetItem(I)->AssignTo(C);
    }
}

void TCustomDADataSet::SetConditions(const TDAConditions* Value)
{
    FWhereConditions->Assign(Value);
}
