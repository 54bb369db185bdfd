// The SQL dataset's answers to the generic provider interface: which fields
// are the key, which table the rows are written to, the transaction a
// provider's statements run in, the dataset's own parameters and command
// text, and the order its query gives the rows. A data provider drives any
// dataset through these; the dataset itself relies on two of them, the key
// fields and the table name, which it remembers after each open so that
// they can still be answered while it is closed.
//
// Statement execution and record application (PSExecuteStatement,
// PSUpdateRecord) live with the updater's other entry points.
#include "framework/DBAccessDataSet.h"

#include "framework/DBAccessService.h"
#include "rtl/ScopeExit.h"
#include "rtl/StrUtils.h"
#include "store/CRParser.h"

#include <cassert>
#include <memory>

// ---------------------------------------------------------------------------
// Keys and table

String TCustomDADataSet::GetProviderKeyFields() const
{
    String Result = TMemDataSet::GetProviderKeyFields();
    if (!Result.empty())
        return Result;
    if (!FOldKeyFields.empty())
        return FOldKeyFields;
    // Kept so that a closed dataset still answers what it answered while
    // it was open.
    FOldKeyFields = FKeyFields;
    return FOldKeyFields;
}

String TCustomDADataSet::PSGetTableName() const
{
    TSQLInfo* Info = GetSQLInfo();
    auto Normalize = [Info](const String& Name) { return Info != nullptr ? Info->NormalizeName(Name) : Name; };
    if (GetActive()) {
        if (FIRecordSet != nullptr)
            if (TCRTableInfo* T = FIRecordSet->GetUpdatingTableInfo())
                return T->GetTableName();
        return Normalize(FUpdatingTable);
    }
    if (!FOldTableName.empty())
        return FOldTableName;
    if (!FUpdatingTable.empty())
        return Normalize(FUpdatingTable);
    return Normalize(SQLGetFirstTable(GetSQL()->GetText()));
}

// ---------------------------------------------------------------------------
// Transactions

bool TCustomDADataSet::ProviderOwnsTransaction() const
{
    // With auto-commit off somewhere the caller manages the transaction;
    // a provider must not end work it did not begin.
    TCustomDAConnection* C = UsedConnection();
    return C != nullptr && C->GetAutoCommit() && FAutoCommit;
}

void TCustomDADataSet::PSStartTransaction()
{
    if (!ProviderOwnsTransaction())
        return;
    TDATransaction* T = UsedUpdateTransaction();
    assert(T != nullptr);
    T->StartTransaction();
}

void TCustomDADataSet::PSEndTransaction(bool Commit)
{
    if (!ProviderOwnsTransaction())
        return;
    TDATransaction* T = UsedUpdateTransaction();
    assert(T != nullptr);
    if (Commit)
        T->Commit();
    else
        T->Rollback();
}

bool TCustomDADataSet::PSInTransaction() const
{
    TDATransaction* T = UsedConnection() != nullptr ? UsedUpdateTransaction() : nullptr;
    return T != nullptr && T->GetActive();
}

// ---------------------------------------------------------------------------
// Command text and parameters

void TCustomDADataSet::PSSetCommandText(const String& CommandText)
{
    if (!CommandText.empty())
        SetSQLText(CommandText);
}

void TCustomDADataSet::PSReset()
{
    TMemDataSet::PSReset();
    if (GetActive()) {
        Close();
        Open();
    }
}

void TCustomDADataSet::PSSetParams(TParams* AParams)
{
    if (AParams == nullptr || AParams->GetCount() == 0)
        return;
    TDAParams* Own = GetParams();
    if (AParams->GetCount() >= Own->GetCount()) {
        Own->Assign(AParams);
        return;
    }
    Own->BeginUpdate();
    ScopeExit End{[Own] { Own->EndUpdate(); }};
    for (int i = 0; i < AParams->GetCount(); ++i) {
        TParam* Given = AParams->GetItem(i);
        TParam* Target = Own->FindParam(Given->GetName());
        if (Target == nullptr)
            Target = Own->GetItem(i);
        Target->Assign(Given);
    }
}

// ---------------------------------------------------------------------------
// Default order

namespace {

// A name in an ORDER BY list: an identifier (quoted ones included) or a
// word the lexer knows as a keyword (DESC, ASC); commas, other symbols and
// string literals are not.
bool OrderNameToken(Integer Code, const String& Lexem)
{
    if (Code == lcIdent)
        return true;
    if (Code <= 0 || Lexem.empty())
        return false;
    const Char C = Lexem[0];
    return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z') || C == u'_';
}

}  // namespace

void ScanDefaultOrder(const String& OrderBy, TSQLParserClass ParserClass, const TSQLInfo* Info,
                      const std::function<bool(const String&)>& IsField, const std::vector<String>& ColumnNames,
                      String& Fields, String& DescFields)
{
    assert(ParserClass != nullptr);
    Fields.clear();
    DescFields.clear();
    // The dialect's lexer: it knows how the server quotes names.
    std::unique_ptr<TSQLParser> Parser = ParserClass(OrderBy);
    Parser->SetDecSeparator(u'.');
    Parser->SetUppered(false);
    String Previous;
    auto Append = [](String& List, const String& Name) { List += (List.empty() ? String() : u";") + Name; };
    String Lexem;
    for (Integer Code = Parser->GetNext(Lexem); Code != lcEnd; Code = Parser->GetNext(Lexem)) {
        if (Code == lcNumber) {
            // A column position: the name of that column.
            Integer Position = 0;
            if (!TryStrToInt(Lexem, Position))
                continue;
            // A position past the columns names no field.
            if (Position < 1 || static_cast<size_t>(Position) > ColumnNames.size())
                continue;
            Previous = ColumnNames[static_cast<size_t>(Position) - 1];
            Append(Fields, Previous);
            continue;
        }
        if (!OrderNameToken(Code, Lexem))
            continue;
        const String Name = Info != nullptr ? Info->UnQuote(Lexem) : Lexem;
        if (SameText(Name, u"DESC")) {
            if (!Previous.empty())
                Append(DescFields, Previous);
        } else if (IsField(Name)) {
            Previous = Name;
            Append(Fields, Name);
        }
    }
}

TIndexDef* TCustomDADataSet::PSGetDefaultOrder()
{
    const String OrderBy = GetOrderBy();
    if (Trim(OrderBy).empty())
        return nullptr;
    std::vector<String> Columns;
    for (int I = 0; I < GetFieldDefs().GetCount(); ++I)
        Columns.push_back(GetFieldDefs()[I]->GetName());
    String Fields, DescFields;
    ScanDefaultOrder(
        OrderBy, GetParserClass(), GetSQLInfo(), [this](const String& Name) { return FindField(Name) != nullptr; },
        Columns, Fields, DescFields);
    auto Result = std::make_unique<TIndexDef>(nullptr);
    Result->SetFields(Fields);
    Result->SetDescFields(DescFields);
    return Result.release();
}
