// Macros: named pieces of SQL text referenced as "&Name" in a statement and
// replaced before the statement goes to the server. Datasets and SQL
// components scan their text for references whenever it changes and expand
// them when they build the final SQL.
//
// References are found with the owner's SQL lexer rather than by searching
// the text, so that "&" inside a string literal or a comment is never a
// reference and the lexer of a dialect decides what a name may look like.
// Expansion copies the source text between references verbatim, so blanks,
// comments and letter case survive exactly.
#include "framework/DBAccess.h"

#include "db/DataSet.h"
#include "rtl/CodePages.h"
#include "rtl/DateUtils.h"
#include "rtl/StrUtils.h"

#include <cassert>

String MacroChar = u"&";

namespace {

// Every statement set is searched for the macro character at least twice
// before it runs; a one-unit macro character is looked for units at a time.
bool HoldsMacroChar(const String& SQL)
{
    if (MacroChar.size() == 1)
        return FindUnit(SQL, MacroChar[0]) != String::npos;
    return SQL.find(MacroChar) != String::npos;
}

bool IsNameToken(Integer Code, bool NumericAllowed)
{
    return Code == lcIdent || Code >= 100 || (NumericAllowed && Code == lcNumber);
}

// Walks the references of a text. For each token that is no reference,
// OnText gets its span; for each reference, OnMacro gets the name and the
// span of the whole reference.
struct TMacroWalker {
    std::function<void(Int64 Start, Int64 End)> OnText;
    std::function<void(const String& Name, Int64 Start, Int64 End)> OnMacro;

    void Run(TSQLParser& Parser) const
    {
        Parser.SetOmitBlank(false);
        Parser.SetOmitComment(false);
        Parser.SetUppered(false);
        Parser.SetQuotedString(true);
        const bool Numeric = Parser.IsNumericMacroNameAllowed();
        String Lexem;
        Integer Code = Parser.GetNext(Lexem);
        Int64 Start = Parser.PrevPos();
        while (Code != lcEnd) {
            if (Lexem != MacroChar || !Parser.IsMacroAllowed(Code)) {
                Emit(Start, Parser.CurrPos());
                Code = Parser.GetNext(Lexem);
                Start = Parser.PrevPos();
                continue;
            }
            const Int64 MacroStart = Start;
            String Name;
            Code = Parser.GetNext(Name);
            Start = Parser.PrevPos();
            if (Code == lcEnd) {
                Emit(MacroStart, Parser.CurrPos());
                break;
            }
            if (!IsNameToken(Code, Numeric)) {
                // The macro character and the token after it stay as they are.
                Emit(MacroStart, Parser.CurrPos());
                Code = Parser.GetNext(Lexem);
                Start = Parser.PrevPos();
                continue;
            }
            Int64 End = Parser.CurrPos();
            if (Code == lcNumber) {
                // Digits followed directly by a word make one name; any other
                // token after the digits is looked at afresh.
                String Next;
                const Integer NextCode = Parser.GetNext(Next);
                const Int64 NextStart = Parser.PrevPos();
                if (NextCode == lcIdent || NextCode >= 100) {
                    Name += Next;
                    End = Parser.CurrPos();
                    Code = Parser.GetNext(Lexem);
                    Start = Parser.PrevPos();
                } else {
                    Code = NextCode;
                    Lexem = Next;
                    Start = NextStart;
                }
            } else {
                Code = Parser.GetNext(Lexem);
                Start = Parser.PrevPos();
            }
            if (OnMacro)
                OnMacro(Name, MacroStart, End);
        }
    }

private:
    void Emit(Int64 S, Int64 E) const
    {
        if (OnText)
            OnText(S, E);
    }
};

}  // namespace

// ===========================================================================
// TMacro

TMacro::TMacro(TCollection* Collection) : TCollectionItem(Collection) {}

String TMacro::GetDisplayName() const { return FName.empty() ? TCollectionItem::GetDisplayName() : FName; }

void TMacro::NotifyCollection()
{
    if (auto* M = dynamic_cast<TMacros*>(GetCollection()))
        M->NotifyChanged(this);
}

void TMacro::SetValue(const String& Value)
{
    if (Value == FValue)
        return;
    FValue = Value;
    NotifyCollection();
}

void TMacro::SetActive(bool Value)
{
    if (Value == FActive)
        return;
    FActive = Value;
    NotifyCollection();
}

bool TMacro::IsEqual(const TMacro* Macro) const
{
    return FName == Macro->FName && FValue == Macro->FValue && FActive == Macro->FActive;
}

void TMacro::AssignTo(TPersistent* Dest) const
{
    if (auto* M = dynamic_cast<TMacro*>(Dest)) {
        M->FName = FName;
        M->SetValue(FValue);
        M->SetActive(FActive);
        return;
    }
    TCollectionItem::AssignTo(Dest);
}

String TMacro::GetAsString() const
{
    String S = Trim(FValue);
    if (S.empty())
        return S;
    if (S.size() >= 2 && S.front() == u'\'' && S.back() == u'\'') {
        // A literal written with its inner apostrophes doubled reads back as
        // the text it was made from.
        const String Inner = S.substr(1, S.size() - 2);
        String Plain;
        bool WellFormed = true;
        for (std::size_t I = 0; I < Inner.size(); ++I) {
            if (Inner[I] == u'\'') {
                if (I + 1 < Inner.size() && Inner[I + 1] == u'\'') {
                    Plain += u'\'';
                    ++I;
                    continue;
                }
                WellFormed = false;
                break;
            }
            Plain += Inner[I];
        }
        if (WellFormed)
            return Plain;
    }
    // Anything else loses one apostrophe at either end, inner ones stay.
    if (!S.empty() && S.front() == u'\'')
        S.erase(0, 1);
    if (!S.empty() && S.back() == u'\'')
        S.pop_back();
    return S;
}

void TMacro::SetAsString(const String& Value)
{
    // A macro's text goes into the statement as it stands: an apostrophe in
    // the value must be doubled or it would end the literal early.
    SetValue(QuotedStr(Value));
}

TDateTime TMacro::GetAsDateTime() const { return StrToDateTime(GetAsString()); }

void TMacro::SetAsDateTime(TDateTime Value) { SetValue(u"'" + DateTimeToStr(Value) + u"'"); }

double TMacro::GetAsFloat() const { return StrToFloat(FValue); }

void TMacro::SetAsFloat(double Value) { SetValue(FloatToStr(Value)); }

Integer TMacro::GetAsInteger() const { return StrToInt(FValue); }

void TMacro::SetAsInteger(Integer Value) { SetValue(IntToStr(Value)); }

void TMacro::DefineProperties(TFiler* Filer)
{
    TCollectionItem::DefineProperties(Filer);
    Filer->DefineProperty(
        u"Name", [this](TReader* R) { FName = R->ReadString(); }, [this](TWriter* W) { W->WriteString(FName); },
        true);
    Filer->DefineProperty(
        u"Value", [this](TReader* R) { SetValue(R->ReadString()); },
        [this](TWriter* W) { W->WriteString(FValue); }, !FValue.empty());
    Filer->DefineProperty(
        u"Active", [this](TReader* R) { SetActive(R->ReadBoolean()); },
        [this](TWriter* W) { W->WriteBoolean(FActive); }, !FActive);
}

// ===========================================================================
// TMacros

TMacros::TMacros(TPersistent* Owner)
    : TCollection(Owner, CollectionItemClass<TMacro>()), FParserClass(SQLParserClassOf<TSQLParser>())
{
}

TMacro* TMacros::FindMacro(StringView Value) const
{
    for (int I = 0; I < GetCount(); ++I)
        if (AnsiSameText(GetItem(I)->GetName(), Value))
            return GetItem(I);
    return nullptr;
}

TMacro* TMacros::MacroByName(StringView Value) const
{
    TMacro* M = FindMacro(Value);
    if (M == nullptr)
        DatabaseErrorFmt(u"Macro %s not found", {String(Value)}, dynamic_cast<const TComponent*>(GetOwner()));
    return M;
}

void TMacros::GetMacroValue(const TMacro* Macro, String& Value) const
{
    Value = Macro->GetActive() ? Macro->GetValue() : String();
}

void TMacros::Scan(const String& SQL)
{
    if (!HoldsMacroChar(SQL)) {
        if (GetCount() > 0)
            Clear();
        return;
    }
    TMacros Found(nullptr);
    Found.SetParserClass(FParserClass);
    Found.BeginUpdate();
    {
        std::unique_ptr<TSQLParser> Parser = FParserClass(SQL);
        TMacroWalker Walker;
        Walker.OnMacro = [&](const String& Name, Int64, Int64) {
            if (Found.FindMacro(Name) != nullptr)
                return;
            auto* M = static_cast<TMacro*>(Found.Add());
            if (const TMacro* Old = FindMacro(Name))
                M->Assign(Old);
            else
                M->SetName(Name);
        };
        Walker.Run(*Parser);
    }
    Found.EndUpdate();
    if (!IsEqual(&Found))
        Assign(&Found);
}

void TMacros::Expand(String& SQL) const
{
    if (!HoldsMacroChar(SQL))
        return;
    std::unique_ptr<TSQLParser> Parser = FParserClass(SQL);
    String Result;
    Result.reserve(SQL.size());
    TMacroWalker Walker;
    Walker.OnText = [&](Int64 Start, Int64 End) {
        assert(0 <= Start && Start <= End && End <= static_cast<Int64>(SQL.size()));
        Result.append(SQL, Start, End - Start);
    };
    Walker.OnMacro = [&](const String& Name, Int64, Int64) {
        if (const TMacro* M = FindMacro(Name)) {
            String Value;
            GetMacroValue(M, Value);
            Result += Value;
        }
    };
    Walker.Run(*Parser);
    SQL = std::move(Result);
}

void TMacros::AssignValues(const TMacros* Value)
{
    for (int I = 0; I < Value->GetCount(); ++I) {
        const TMacro* Src = Value->GetItem(I);
        if (TMacro* M = FindMacro(Src->GetName()))
            M->Assign(Src);
    }
}

bool TMacros::IsEqual(const TMacros* Value) const
{
    if (Value == this)
        return true;
    if (Value->GetCount() != GetCount())
        return false;
    for (int I = 0; I < GetCount(); ++I)
        if (!GetItem(I)->IsEqual(Value->GetItem(I)))
            return false;
    return true;
}

void TMacros::AssignTo(TPersistent* Dest) const
{
    if (auto* M = dynamic_cast<TMacros*>(Dest)) {
        M->Assign(this);
        return;
    }
    TCollection::AssignTo(Dest);
}

void TMacros::Update(TCollectionItem* Item)
{
    TCollection::Update(Item);
    NotifyChanged(static_cast<TMacro*>(Item));
}

void TMacros::NotifyChanged(TMacro* Item)
{
    if (GetUpdateCount() > 0 || GetOwner() == nullptr)
        return;
    if (FOnChanged)
        FOnChanged(this, Item);
}

// ----- older stored form ---------------------------------------------------

void TMacros::DefineProperties(TFiler* Filer)
{
    TCollection::DefineProperties(Filer);
    Filer->DefineBinaryProperty(u"Data", [this](const TBytes& Data) { ReadData(Data); }, nullptr, false);
}

void TMacros::ReadData(const TBytes& Data)
{
    // Layout: a format byte ('d': one more byte skipped, and an Active byte
    // ends each record); then, for each macro the SQL scan has already made,
    // a 1-byte name length, the name, a 2-byte little-endian value length
    // and the value, both ANSI text.
    constexpr std::size_t MaxValueLength = 1000;
    std::size_t Pos = 0;
    auto Need = [&](std::size_t Count) {
        if (Data.size() - Pos < Count)
            throw EReadError(u"Stream read error");
    };
    auto Take = [&](std::size_t Count) {
        Need(Count);
        AnsiString S(reinterpret_cast<const char*>(Data.data()) + Pos, Count);
        Pos += Count;
        return S;
    };
    if (Data.empty())
        return;
    const bool WithActive = Data[Pos++] == 'd';
    if (WithActive) {
        Need(1);
        ++Pos;
    }
    const int Count = GetCount();
    for (int I = 0; I < Count; ++I) {
        Need(1);
        const std::size_t NameLength = Data[Pos++];
        const AnsiString Name = Take(NameLength);
        Need(2);
        const std::size_t ValueLength = Data[Pos] | (static_cast<std::size_t>(Data[Pos + 1]) << 8);
        Pos += 2;
        // The whole stored value is consumed so that the next record starts
        // where it was written; only what is kept is cut.
        AnsiString Value = Take(ValueLength);
        if (Value.size() > MaxValueLength)
            Value.resize(MaxValueLength);
        TMacro* M = MacroByName(AnsiToString(Name));
        M->SetValue(AnsiToString(Value));
        if (WithActive) {
            Need(1);
            M->SetActive(Data[Pos++] != 0);
        }
    }
}
