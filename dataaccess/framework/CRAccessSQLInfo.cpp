// SQL dialect information: quoting and name rules, the FROM-clause parser
// and the select-list parser. Both parsers read a statement lexem by lexem
// with the command's lexer; they never fail on odd SQL (they only skip what
// they do not understand), so the only error that leaves them is the
// lexer's own for a character it cannot read.
#include "framework/CRAccessSQLInfo.h"

#include "rtl/Exceptions.h"
#include "rtl/StrUtils.h"

#include <cassert>

namespace {

// Keyword codes of the SQL lexer (a dialect's lexer keeps them).
constexpr Integer kwAs = 102;
constexpr Integer kwFrom = 112;
constexpr Integer kwFull = 113;
constexpr Integer kwInner = 116;
constexpr Integer kwJoin = 121;
constexpr Integer kwLeft = 122;
constexpr Integer kwOn = 128;
constexpr Integer kwTablePrefix = 129;
constexpr Integer kwOuter = 132;
constexpr Integer kwRight = 135;
constexpr Integer kwSelect = 138;
constexpr Integer kwWith = 145;

bool IsUpperLetter(Char C)
{
    return C >= u'A' && C <= u'Z';
}

bool IsLowerLetter(Char C)
{
    return C >= u'a' && C <= u'z';
}

bool IsQuotedBy(const String& Value, Char LeftQ, Char RightQ)
{
    return Value.size() >= 2 && Value.front() == LeftQ && Value.back() == RightQ;
}

// Symbols are told by their text: a dialect's lexer may number them
// differently, but "(" is "(" in every one. A string literal or a quoted
// name may have the same text and is no symbol.
bool Is(const String& St, Integer Code, const Char* Symbol)
{
    return Code != lcString && Code != lcIdent && St == Symbol;
}

bool IsKeyword(const TSQLParser& P, Integer Code)
{
    return Code > 0 && !P.IsSymbolCode(Code);
}

bool IsJoinWord(Integer Code)
{
    return Code == kwFull || Code == kwInner || Code == kwJoin || Code == kwLeft || Code == kwRight;
}

Integer Next(TSQLParser& P, String& St)
{
    return P.GetNext(St);
}

// From just after an opening bracket: reads to the bracket that closes it
// and past it. Leaves Code/St on the lexem after, or the end.
void SkipBracketed(TSQLParser& P, Integer& Code, String& St)
{
    Integer depth = 1;
    while (depth > 0) {
        Code = Next(P, St);
        if (Code == lcEnd)
            return;
        if (Is(St, Code, u"("))
            ++depth;
        else if (Is(St, Code, u")"))
            --depth;
    }
    Code = Next(P, St);
}

} // namespace

// ---------------------------------------------------------------------------
// TCRTableInfo

void TCRTableInfo::SetTableName(const String& Value)
{
    FTableName = Value;
    if (FOwner != nullptr)
        FOwner->InternalUpdateNames();
}

void TCRTableInfo::SetTableAlias(const String& Value)
{
    FTableAlias = Value;
    if (FOwner != nullptr)
        FOwner->InternalUpdateAliases();
}

// ---------------------------------------------------------------------------
// TCRTablesInfo

TCRTablesInfo::TCRTablesInfo(TTableInfoClass TableInfoClass)
    : FTableInfoClass(TableInfoClass != nullptr ? TableInfoClass : TableInfoClassOf<TCRTableInfo>())
{
}

TCRTablesInfo::~TCRTablesInfo() = default;

TCRTableInfo* TCRTablesInfo::Add()
{
    std::unique_ptr<TCRTableInfo> entry = FTableInfoClass(this);
    assert(entry != nullptr);
    entry->FOwner = this;
    entry->FIndex = GetCount();
    FList.push_back(std::move(entry));
    return FList.back().get();
}

void TCRTablesInfo::Clear()
{
    FList.clear();
    InternalUpdateNames();
    InternalUpdateAliases();
}

TCRTableInfo* TCRTablesInfo::GetItem(Integer Index) const
{
    if (Index < 0 || Index >= GetCount())
        throw EListError(u"List index out of bounds (%d)", {Index});
    return FList[static_cast<std::size_t>(Index)].get();
}

void TCRTablesInfo::SetItem(Integer Index, std::unique_ptr<TCRTableInfo> Value)
{
    if (Index < 0 || Index >= GetCount() || Value == nullptr)
        return;
    Value->FOwner = this;
    Value->FIndex = Index;
    FList[static_cast<std::size_t>(Index)] = std::move(Value);
    // The indexes held the replaced entry, which is gone now: left as they
    // were they would hand out a freed object.
    InternalUpdateNames();
    InternalUpdateAliases();
}

void TCRTablesInfo::BeginUpdate()
{
    ++FUpdateCount;
}

void TCRTablesInfo::EndUpdate()
{
    if (FUpdateCount > 0)
        --FUpdateCount;
    // Rebuilt even when an outer update is still open: lookups made in the
    // outer block then see the entries the inner one added.
    const Integer saved = FUpdateCount;
    FUpdateCount = 0;
    InternalUpdateNames();
    InternalUpdateAliases();
    FUpdateCount = saved;
}

void TCRTablesInfo::SetCaseSensitive(bool Value)
{
    FCaseSensitive = Value;
    FTableNameList.SetCaseSensitive(Value);
    FTableAliasList.SetCaseSensitive(Value);
}

bool TCRTablesInfo::SameName(const String& A, const String& B) const
{
    return FCaseSensitive ? A == B : SameText(A, B);
}

void TCRTablesInfo::InternalUpdateNames()
{
    if (FUpdateCount > 0)
        return;
    FTableNameList.Clear();
    FTableNameList.SetSorted(false);
    for (const auto& entry : FList)
        FTableNameList.AddObject(entry->FTableName, entry.get());
    FTableNameList.SetSorted(true);
}

void TCRTablesInfo::InternalUpdateAliases()
{
    if (FUpdateCount > 0)
        return;
    FTableAliasList.Clear();
    FTableAliasList.SetSorted(false);
    for (const auto& entry : FList)
        FTableAliasList.AddObject(entry->FTableAlias, entry.get());
    FTableAliasList.SetSorted(true);
}

Integer TCRTablesInfo::IndexByKey(const TStringList& Index, const String& Key, bool ByAlias) const
{
    if (FUpdateCount > 0) {
        // The indexes are stale while an update runs.
        for (const auto& entry : FList)
            if (SameName(ByAlias ? entry->FTableAlias : entry->FTableName, Key))
                return entry->FIndex;
        return -1;
    }
    Integer i = 0;
    if (!Index.Find(Key, i))
        return -1;
    return static_cast<const TCRTableInfo*>(Index.GetObject(i))->FIndex;
}

Integer TCRTablesInfo::IndexByName(const String& Name) const
{
    return IndexByKey(FTableNameList, Name, false);
}

Integer TCRTablesInfo::IndexByAlias(const String& Alias) const
{
    return IndexByKey(FTableAliasList, Alias, true);
}

Integer TCRTablesInfo::IndexOf(const TCRTableInfo* TableInfo) const
{
    for (std::size_t i = 0; i < FList.size(); ++i)
        if (FList[i].get() == TableInfo)
            return static_cast<Integer>(i);
    return -1;
}

TCRTableInfo* TCRTablesInfo::FindByName(const String& Name) const
{
    const Integer i = IndexByName(Name);
    return i >= 0 ? GetItem(i) : nullptr;
}

TCRTableInfo* TCRTablesInfo::FindByNameAndAlias(const String& Name, const String& Alias) const
{
    for (const auto& entry : FList)
        if (SameName(entry->FTableName, Name) &&
            (entry->FTableAlias.empty() || SameName(entry->FTableAlias, Alias)))
            return entry.get();
    return nullptr;
}

// ---------------------------------------------------------------------------
// TSQLInfo: quoting and names

TSQLInfo::TSQLInfo(TSQLParserClass ParserClass) : FParserClass(ParserClass) {}

std::unique_ptr<TSQLParser> TSQLInfo::NewParser(const String& SQL) const
{
    if (FParserClass != nullptr)
        return FParserClass(SQL);
    return std::make_unique<TSQLParser>(SQL);
}

bool TSQLInfo::IsQuoted(const String& Value) const
{
    return IsQuotedBy(Value, LeftQuote(), RightQuote());
}

String TSQLInfo::Quote(const String& Value, Char LeftQ, Char RightQ) const
{
    if (IsQuoted(Value))
        return Value;
    return LeftQ + Value + RightQ;
}

String TSQLInfo::QuoteIfNeed(const String& Value) const
{
    return QuotesNeeded(Value) ? Quote(Value) : Value;
}

String TSQLInfo::UnQuote(const String& Value) const
{
    if (IsQuoted(Value))
        return Value.substr(1, Value.size() - 2);
    return Value;
}

bool TSQLInfo::LeadCharNeedsQuotes(Char Ch, TIdentCase Case) const
{
    switch (Case) {
    case icUpper:
        return !IsUpperLetter(Ch);
    case icLower:
        return !IsLowerLetter(Ch);
    default:
        return !IsUpperLetter(Ch) && !IsLowerLetter(Ch);
    }
}

bool TSQLInfo::InnerCharNeedsQuotes(Char Ch, TIdentCase Case) const
{
    if (Ch == u'$' || Ch == u'_' || (Ch >= u'0' && Ch <= u'9'))
        return false;
    return LeadCharNeedsQuotes(Ch, Case);
}

bool TSQLInfo::QuotesNeeded(const String& Value) const
{
    if (Value.empty())
        return false;
    const TIdentCase identCase = IdentCase();
    if (LeadCharNeedsQuotes(Value[0], identCase))
        return true;
    for (std::size_t i = 1; i < Value.size(); ++i)
        if (InnerCharNeedsQuotes(Value[i], identCase))
            return true;
    return false;
}

String TSQLInfo::ToStringConst(const String& Value)
{
    String result;
    result.reserve(Value.size() + 2);
    result += u'\'';
    for (Char c : Value) {
        if (c == u'\'')
            result += u'\'';
        result += c;
    }
    result += u'\'';
    return result;
}

String TSQLInfo::NormalizeName(const String& Value, bool QuoteNames, bool UnQuoteNames) const
{
    return NormalizeName(Value, LeftQuote(), RightQuote(), QuoteNames, UnQuoteNames);
}

String TSQLInfo::NormalizeName(const String& Value, Char LeftQ, Char RightQ, bool QuoteNames,
                               bool UnQuoteNames) const
{
    if (Value.empty())
        return String();

    // Each dot-separated part is handled on its own. The parts are cut in a
    // loop rather than by recursion on the rest, so a name of many dots
    // cannot exhaust the stack.
    const TIdentCase identCase = IdentCase();
    String result;
    std::size_t from = 0;
    for (;;) {
        const StringView rest = StringView(Value).substr(from);
        std::size_t dot = StringView::npos;
        if (!rest.empty() && rest.front() == LeftQ) {
            // A quoted part ends at its closing quote; dots inside it stay.
            const Char closeDot[] = {RightQ, u'.'};
            const std::size_t close = rest.find(StringView(closeDot, 2), 1);
            if (close != StringView::npos)
                dot = close + 1;
        } else {
            dot = rest.find(u'.');
        }
        String part(dot == StringView::npos ? rest : rest.substr(0, dot));

        if (!part.empty()) {
            const bool quoted = IsQuotedBy(part, LeftQ, RightQ);
            if (!QuoteNames && !quoted) {
                if (identCase == icUpper)
                    part = AnsiUpperCase(part);
                else if (identCase == icLower)
                    part = AnsiLowerCase(part);
            }
            const String bare = quoted ? part.substr(1, part.size() - 2) : part;
            if (UnQuoteNames || (!QuoteNames && !QuotesNeeded(bare)))
                part = bare;
            else
                part = quoted ? part : LeftQ + part + RightQ;
        }
        result += part;
        if (dot == StringView::npos)
            break;
        result += u'.';
        from += dot + 1;
    }
    return result;
}

void TSQLInfo::SplitObjectName(const String& Name, TSQLObjectInfo& Info) const
{
    Info = TSQLObjectInfo();
    const Char leftQ = LeftQuote();
    const Char rightQ = RightQuote();
    String* const parts[] = {&Info.Name, &Info.Schema, &Info.Catalog};
    std::size_t found = 0;
    bool inQuotes = false;
    std::size_t end = Name.size();
    for (std::size_t i = Name.size(); i-- > 0;) {
        const Char c = Name[i];
        // Scanning leftwards, the right quote opens a quoted stretch and the
        // left quote closes it.
        if (inQuotes) {
            if (c == leftQ)
                inQuotes = false;
            continue;
        }
        if (c == rightQ) {
            inQuotes = true;
            continue;
        }
        if (c == u'.') {
            if (found < 3)
                *parts[found] = Name.substr(i + 1, end - i - 1);
            ++found;
            end = i;
        }
    }
    if (found < 3)
        *parts[found] = Name.substr(0, end);
}

String TSQLInfo::NamesFromList(const TStrings* List) const
{
    String result;
    for (Integer i = 0; i < List->GetCount(); ++i) {
        if (i > 0)
            result += u';';
        result += List->Get(i);
    }
    return result;
}

void TSQLInfo::NamesToList(const String& Value, TStrings* List) const
{
    List->Clear();
    const String text = Trim(Value);
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t cut = text.find_first_of(u",;", from);
        if (cut == String::npos)
            cut = text.size();
        const String piece = Trim(StringView(text).substr(from, cut - from));
        if (!piece.empty())
            List->Add(piece);
        from = cut + 1;
    }
}

// ---------------------------------------------------------------------------
// TSQLInfo: statement parsers

void TSQLInfo::ReadColumnNameTail(TSQLParser&, Integer&, String&) const {}

void TSQLInfo::ReadTableNameTail(TSQLParser&, Integer&, String&, String&) const {}

void TSQLInfo::ParseTablesInfo(const String& SQL, TCRTablesInfo* TablesInfo) const
{
    assert(TablesInfo != nullptr);
    TablesInfo->BeginUpdate();
    try {
        std::unique_ptr<TSQLParser> parser = NewParser(SQL);
        TSQLParser& P = *parser;
        P.SetOmitBlank(true);
        P.SetOmitComment(true);
        // Keywords still get their codes, but a table named like one keeps
        // its letters as written.
        P.SetUppered(false);

        String St;
        Integer Code = lcEnd;
        if (P.ToLexem(kwSelect) == kwSelect && P.ToLexem(kwFrom, true) == kwFrom)
            Code = Next(P, St);

        // The table list is read as a flat walk with a bracket depth in place
        // of recursion into nested lists, so deep brackets cost no stack.
        // Between two table items the walk is in the skipping state: join
        // conditions, hints and sub-query aliases are passed over there.
        Integer depth = 0;
        bool skipping = false;
        while (Code != lcEnd) {
            const bool nested = depth > 0;
            if (Is(St, Code, u")")) {
                if (!nested)
                    break;
                --depth;
                Code = Next(P, St);
                skipping = true;
                continue;
            }
            if (!nested && P.IsClauseLexem(Code))
                break;

            if (skipping) {
                if (Is(St, Code, u"(")) {
                    SkipBracketed(P, Code, St);
                } else if (Code == kwLeft || Code == kwRight) {
                    // LEFT( and RIGHT( are the string functions, met in join
                    // conditions; only the bare words start a join.
                    Code = Next(P, St);
                    if (!Is(St, Code, u"("))
                        skipping = false;
                } else if (IsJoinWord(Code) || Is(St, Code, u",")) {
                    skipping = false;
                } else {
                    Code = Next(P, St);
                }
                continue;
            }

            if (IsJoinWord(Code) || Code == kwOuter || Is(St, Code, u",")) {
                Code = Next(P, St);
                continue;
            }

            if (Is(St, Code, u"(")) {
                Code = Next(P, St);
                if (Code == kwSelect || Code == kwWith) {
                    // A derived table: nothing in it names a table of this
                    // statement.
                    SkipBracketed(P, Code, St);
                    skipping = true;
                } else {
                    ++depth;
                }
                continue;
            }

            // A table item.
            if (SkipTablePrefixKeyword() && Code == kwTablePrefix)
                Code = Next(P, St);
            String name;
            for (;;) {
                const bool dot = Is(St, Code, u".");
                if (!(dot || Code == lcIdent || IsKeyword(P, Code)))
                    break;
                name += St;
                Code = Next(P, St);
                if (!dot && !Is(St, Code, u"."))
                    break;
            }
            if (!name.empty()) {
                if (AllowAsBeforeAlias() && Code == kwAs)
                    Code = Next(P, St);
                ReadTableNameTail(P, Code, name, St);
                String alias;
                if (Code == lcIdent ||
                    (IsKeyword(P, Code) && !IsJoinWord(Code) && Code != kwOn && !P.IsClauseLexem(Code))) {
                    alias = St;
                    Code = Next(P, St);
                }
                // A name followed by a bracket is a table-valued function.
                if (!Is(St, Code, u"(")) {
                    const String tableName = NormalizeName(name, false, false);
                    const String tableAlias = NormalizeName(alias, false, false);
                    if (TablesInfo->FindByNameAndAlias(tableName, tableAlias) == nullptr) {
                        TCRTableInfo* entry = TablesInfo->Add();
                        entry->SetTableName(tableName);
                        entry->SetTableAlias(tableAlias);
                    }
                }
            }
            skipping = true;
        }
    } catch (...) {
        TablesInfo->EndUpdate();
        throw;
    }
    TablesInfo->EndUpdate();
}

void TSQLInfo::ParseColumnsInfo(const String& SQL, TColumnsInfo* ColumnsInfo) const
{
    assert(ColumnsInfo != nullptr);
    std::unique_ptr<TSQLParser> parser = NewParser(SQL);
    TSQLParser& P = *parser;
    P.SetOmitBlank(true);
    P.SetOmitComment(true);
    P.SetQuotedString(true);
    P.SetUppered(false);

    if (P.ToLexem(kwSelect) != kwSelect)
        return;

    const auto isName = [&P](Integer Code, const String& St) {
        return Code == lcIdent || (IsKeyword(P, Code) && Code != kwFrom) || Is(St, Code, u"*");
    };

    String St;
    Integer Code = lcEnd;
    bool more = true;
    while (more) {
        Code = Next(P, St);
        while (P.IsSelectModifier(Code))
            Code = Next(P, St);

        String name, table, alias, expr;
        bool isExpr = false;
        if (isName(Code, St)) {
            name = St;
            Code = Next(P, St);
            for (Integer step = 0; step < 3 && Is(St, Code, u"."); ++step) {
                Code = Next(P, St);
                if (!isName(Code, St))
                    break;
                table = table.empty() ? name : table + u"." + name;
                name = St;
                Code = Next(P, St);
            }
            ReadColumnNameTail(P, Code, St);
            if (Code == kwAs)
                Code = Next(P, St);
            if (Code == lcIdent || (IsKeyword(P, Code) && Code != kwFrom)) {
                alias = St;
                Code = Next(P, St);
            }
        }

        // Whatever else comes before the item's end makes it an expression.
        const auto itemEnds = [&](Integer depth) {
            return Code == lcEnd || (depth == 0 && (Code == kwFrom || Is(St, Code, u",")));
        };
        if (!itemEnds(0)) {
            isExpr = true;
            expr = table.empty() ? name : table + u"." + name;
            // What the previous lexem at depth 0 was, for telling an alias
            // from a part of the expression.
            bool prevTakesAlias = !name.empty();
            if (!alias.empty()) {
                expr += alias;
                alias.clear();
                prevTakesAlias = true;
            }
            Integer depth = 0;
            while (!itemEnds(depth)) {
                const bool open = Is(St, Code, u"(");
                const bool close = Is(St, Code, u")");
                if (open) {
                    ++depth;
                } else if (close && depth > 0) {
                    --depth;
                }
                if (open || depth > 0) {
                    Code = Next(P, St);
                    continue;
                }
                if (Code == kwAs) {
                    Code = Next(P, St);
                    continue;
                }
                if (!alias.empty()) {
                    // More follows the alias: it was part of the expression.
                    expr += alias;
                    alias.clear();
                }
                const bool word = Code == lcIdent || IsKeyword(P, Code);
                if (word && prevTakesAlias) {
                    alias = St;
                } else {
                    expr += St;
                }
                prevTakesAlias = word || Code == lcNumber || Code == lcString || close;
                Code = Next(P, St);
            }
        } else if (table.empty() && !name.empty() && P.IsFunctionOrConst(UpperCase(name))) {
            isExpr = true;
            expr = name;
        }

        more = Is(St, Code, u",");
        if (name.empty() && !isExpr)
            continue; // an empty item ("select , a" or "select from")

        auto column = std::make_unique<TColumnInfo>();
        if (isExpr) {
            column->Expr = expr;
        } else {
            column->Name = NormalizeName(name, false, true);
            column->Table = NormalizeName(table, false, true);
        }
        column->TableIndex = -1;
        column->Alias = NormalizeName(alias, false, true);
        ColumnsInfo->Add(column.release());
    }
}

// ---------------------------------------------------------------------------
// The process-wide default

TSQLInfo& DefaultSQLInfo()
{
    static TSQLInfo info(nullptr);
    return info;
}

namespace {
// Made when the module starts, like the lexer's tables, so that it exists
// before any thread asks for it.
[[maybe_unused]] const bool DefaultSQLInfoMade = (DefaultSQLInfo(), true);
} // namespace
