// Filter expressions of the record store: the filter tables and tokenizer,
// the recursive-descent parser that turns a filter text into a tree of
// TExpressionNode, the evaluation of that tree against one record, and the
// LIKE pattern matcher.
//
// Parsing keeps one token of look-ahead (Code, StrLexem); every rule leaves
// the token after what it consumed current. Nodes are chained through
// NextAlloc as they are made, so a failed parse frees whatever it built
// without having to know the shape of the half-built tree.

#include "store/MemDataFilter.h"

#include "rtl/DateUtils.h"
#include "rtl/StrUtils.h"

#include <cassert>
#include <memory>
#include <vector>

namespace {

std::unique_ptr<TIntValueStringList> MakeFilterTable(std::initializer_list<std::pair<const char16_t*, Integer>> Items)
{
    auto table = std::make_unique<TIntValueStringList>();
    for (const auto& item : Items)
        table->Add(item.first, item.second);
    table->Sort();
    return table;
}

[[noreturn]] void RaiseFilterError()
{
    throw Exception(u"Illegal filter expression");
}

[[noreturn]] void RaiseFieldNotFound(const String& Name)
{
    throw Exception(u"Field %s not found", {Name});
}

// Doubled apostrophes of a filter string stand for one.
String Undouble(const String& S)
{
    String r;
    r.reserve(S.size());
    for (std::size_t i = 0; i < S.size(); ++i) {
        r += S[i];
        if (S[i] == u'\'' && i + 1 < S.size() && S[i + 1] == u'\'')
            ++i;
    }
    return r;
}

bool IsDateType(Word DataType)
{
    return DataType == dtDate || DataType == dtTime || DataType == dtDateTime;
}

// Parentheses and NOT nest conditions; past this depth a text is refused
// rather than allowed to exhaust the stack (the evaluation recurses as
// deep as the parse did).
constexpr int MaxConditionDepth = 256;

} // namespace

// ---------------------------------------------------------------------------
// Tables and tokenizer

const TIntValueStringList* FilterSymbolLexems()
{
    static const std::unique_ptr<TIntValueStringList> table = MakeFilterTable({
        {u"=", fcEqual},
        {u">", fcMore},
        {u"<", fcLess},
        {u">=", fcMoreEqual},
        {u"<=", fcLessEqual},
        {u"<>", fcNoEqual},
        {u"(", fcLeftParen},
        {u")", fcRightParen},
        {u"-", fcMinus},
        {u"+", fcPlus},
        {u"[", fcLeftBracket},
        {u"]", fcRightBracket},
    });
    return table.get();
}

const TIntValueStringList* FilterKeywordLexems()
{
    static const std::unique_ptr<TIntValueStringList> table = MakeFilterTable({
        {u"AND", fcAnd},
        {u"FALSE", fcFalse},
        {u"IS", fcIs},
        {u"LIKE", fcLike},
        {u"NOT", fcNot},
        {u"NULL", fcNull},
        {u"OR", fcOr},
        {u"TRUE", fcTrue},
        {u"IN", fcIn},
        {u"LOWER", fcLower},
        {u"UPPER", fcUpper},
    });
    return table.get();
}

namespace {
const TSymbolChars& FilterSymbolChars()
{
    static const TSymbolChars chars = SymbolCharsOf(FilterSymbolLexems());
    return chars;
}

// Built when the module starts, before any thread makes a parser.
[[maybe_unused]] const bool FilterTablesBuilt = (FilterSymbolChars(), FilterKeywordLexems(), true);
} // namespace

TBoolParser::TBoolParser(const String& Text) : TParser(Text)
{
    FSymbolLexems = FilterSymbolLexems();
    FSymbolChars = FilterSymbolChars();
    FKeywordLexems = FilterKeywordLexems();
}

void TBoolParser::ToRightQuote(Char Quote)
{
    while (Pos <= TextLength) {
        const Char c = CharAt(Pos);
        if (c == u'\'' && Pos + 1 <= TextLength && CharAt(Pos + 1) == u'\'') {
            Pos += 2;
            continue;
        }
        if (c == Quote)
            return;
        ++Pos;
    }
}

// ---------------------------------------------------------------------------
// Parser

// The parse state of one filter text; nodes go on the store's chain.
class TFilterBuilder {
public:
    TFilterBuilder(TData& Data, const String& Text) : FData(Data), FParser(Text) {}

    TExpressionNode* Parse()
    {
        FParser.ToBegin();
        Next();
        TExpressionNode* root = ParseOrExpression();
        if (Code != lcEnd)
            RaiseFilterError();
        return root;
    }

private:
    void Next()
    {
        Code = FParser.GetNext(StrLexem);
    }

    bool IsSymbolLexem(const char16_t* Text) const { return Code == lcSymbol && StrLexem == Text; }

    TExpressionNode* NewNode(TExpressionType Type)
    {
        auto* node = new TExpressionNode;
        node->NodeType = Type;
        node->NextAlloc = FData.FirstAlloc;
        FData.FirstAlloc = node;
        return node;
    }

    TExpressionNode* ParseOrExpression()
    {
        TExpressionNode* left = ParseAndExpression();
        while (Code == fcOr) {
            Next();
            TExpressionNode* node = NewNode(ntOr);
            node->LeftOperand = left;
            node->RightOperand = ParseAndExpression();
            left = node;
        }
        return left;
    }

    TExpressionNode* ParseAndExpression()
    {
        TExpressionNode* left = ParseCondition();
        while (Code == fcAnd) {
            Next();
            TExpressionNode* node = NewNode(ntAnd);
            node->LeftOperand = left;
            node->RightOperand = ParseCondition();
            left = node;
        }
        return left;
    }

    TExpressionNode* ParseCondition()
    {
        if (++FDepth > MaxConditionDepth)
            RaiseFilterError();
        TExpressionNode* node = ParseConditionBody();
        --FDepth;
        return node;
    }

    TExpressionNode* ParseConditionBody()
    {
        switch (Code) {
        case fcLeftParen: {
            Next();
            TExpressionNode* node = ParseOrExpression();
            if (Code != fcRightParen)
                RaiseFilterError();
            Next();
            return node;
        }
        case fcNot: {
            Next();
            TExpressionNode* node = NewNode(ntNot);
            node->LeftOperand = ParseCondition();
            return node;
        }
        case fcTrue:
        case fcFalse: {
            const TExpressionType type = Code == fcTrue ? ntTrue : ntFalse;
            Next();
            return NewNode(type);
        }
        case fcMinus:
        case fcPlus:
        case fcLeftBracket:
        case fcRightBracket:
        case fcLower:
        case fcUpper:
        case lcString:
        case lcNumber:
        case lcIdent:
            return ParseComparison();
        default:
            RaiseFilterError();
        }
    }

    TExpressionNode* ParseComparison()
    {
        TExpressionNode* node = NewNode(ntEqual);
        node->LeftOperand = ParseOperand();
        const Integer op = Code;
        switch (op) {
        case fcEqual:
        case fcIs: node->NodeType = ntEqual; break;
        case fcMore: node->NodeType = ntMore; break;
        case fcLess: node->NodeType = ntLess; break;
        case fcMoreEqual: node->NodeType = ntMoreEqual; break;
        case fcLessEqual: node->NodeType = ntLessEqual; break;
        case fcNoEqual: node->NodeType = ntNoEqual; break;
        case fcLike: node->NodeType = ntLike; break;
        case fcNot: node->NodeType = ntNot; break;
        case fcIn: node->NodeType = ntIn; break;
        default: RaiseFilterError();
        }
        Next();
        if (op == fcIs) {
            if (Code == fcNot) {
                Next();
                if (Code != fcNull)
                    RaiseFilterError();
                node->NodeType = ntNoEqual;
            }
            else if (Code != fcNull)
                RaiseFilterError();
        }
        else if (op == fcNot) {
            if (Code == fcLike) {
                node->NodeType = ntNotLike;
                Next();
            }
            else if (Code == fcIn) {
                Next();
                if (Code != fcLeftParen)
                    RaiseFilterError();
                node->NodeType = ntNotIn;
            }
            else
                RaiseFilterError();
        }
        else if (op == fcIn && Code != fcLeftParen)
            RaiseFilterError();
        node->RightOperand = ParseOperand();
        return node;
    }

    // A field name: an identifier and any "." identifier pairs after it.
    // Leaves the token after the name current.
    String ReadDottedName()
    {
        String name = StrLexem;
        Next();
        while (IsSymbolLexem(u".")) {
            Next();
            if (Code != lcIdent)
                break;
            name += u"." + StrLexem;
            Next();
        }
        return name;
    }

    TExpressionNode* FieldNode(const String& Name)
    {
        TFieldDesc* field = FData.FindField(Name);
        if (!field)
            RaiseFieldNotFound(Name);
        TExpressionNode* node = NewNode(ntField);
        node->FieldDesc = field;
        return node;
    }

    TExpressionNode* ParseOperand()
    {
        switch (Code) {
        case lcString: {
            TExpressionNode* node = NewNode(ntValue);
            node->Value = Undouble(StrLexem);
            Next();
            return node;
        }
        case lcNumber: {
            TExpressionNode* node = NewNode(ntValue);
            Int64 i;
            if (TryStrToInt64(StrLexem, i))
                node->Value = i;
            else
                node->Value = StrToFloat(StrLexem);
            Next();
            return node;
        }
        case fcMinus:
        case fcPlus: {
            const String sign = StrLexem;
            Next();
            if (Code != lcNumber)
                RaiseFilterError();
            TExpressionNode* node = NewNode(ntValue);
            node->Value = StrToFloat(sign + StrLexem);
            Next();
            return node;
        }
        case fcTrue:
        case fcFalse:
        case fcNull: {
            TExpressionNode* node = NewNode(ntValue);
            node->Value = Code == fcNull ? Null() : Variant(Code == fcTrue);
            Next();
            return node;
        }
        case lcIdent:
            return FieldNode(ReadDottedName());
        case fcLeftBracket:
            return ParseBracketedName();
        case fcLower:
        case fcUpper:
            return ParseCaseMarker();
        case fcLeftParen:
            return ParseInList();
        default:
            RaiseFilterError();
        }
    }

    // "[" name "]": blanks are part of the name.
    TExpressionNode* ParseBracketedName()
    {
        String name;
        FParser.SetOmitBlank(false);
        try {
            Next();
            while (Code != fcRightBracket && Code != lcEnd) {
                name += StrLexem;
                Next();
            }
        }
        catch (...) {
            FParser.SetOmitBlank(true);
            throw;
        }
        FParser.SetOmitBlank(true);
        if (Code == fcRightBracket)
            Next();
        return FieldNode(name);
    }

    // LOWER(...) / UPPER(...): the operand inside carries the marker.
    TExpressionNode* ParseCaseMarker()
    {
        TExpressionNode* marker = NewNode(Code == fcLower ? ntLower : ntUpper);
        Next();
        if (Code != fcLeftParen)
            RaiseFilterError();
        Next();
        TExpressionNode* node;
        if (Code == lcString) {
            node = NewNode(ntValue);
            node->Value = Undouble(StrLexem);
            Next();
        }
        else if (Code == lcIdent)
            node = FieldNode(ReadDottedName());
        else {
            // No operand the marker could apply to: the marker stands alone
            // and yields no value.
            Next();
            return marker;
        }
        if (Code != fcRightParen)
            RaiseFilterError();
        Next();
        node->LeftOperand = marker;
        return node;
    }

    // "(" items ")": numbers (optionally signed) and strings, separated by
    // commas. The items are read with "." as the decimal separator, so that
    // a list means the same in every locale.
    TExpressionNode* ParseInList()
    {
        const Char oldSeparator = FParser.GetDecSeparator();
        FParser.SetDecSeparator(u'.');
        std::vector<Variant> items;
        try {
            Next();
            if (Code == fcRightParen || Code == lcEnd)
                RaiseFilterError();
            while (Code != fcRightParen && Code != lcEnd) {
                if (IsSymbolLexem(u",")) {
                    Next();
                    continue;
                }
                String sign;
                if (Code == fcMinus || Code == fcPlus) {
                    sign = StrLexem;
                    Next();
                }
                if (Code == lcString)
                    items.push_back(Undouble(sign + StrLexem));
                else if (Code == lcNumber)
                    items.push_back(NumberItem(sign + StrLexem));
                else
                    RaiseFilterError();
                Next();
            }
            if (Code != fcRightParen)
                RaiseFilterError();
        }
        catch (...) {
            FParser.SetDecSeparator(oldSeparator);
            throw;
        }
        FParser.SetDecSeparator(oldSeparator);
        Next();
        TExpressionNode* node = NewNode(ntValue);
        node->Value = VarArrayOf(items);
        return node;
    }

    static Variant NumberItem(const String& Text)
    {
        Int64 i;
        if (TryStrToInt64(Text, i))
            return Variant(i);
        String t = Text;
        const Char sep = FormatSettings().DecimalSeparator;
        for (Char& c : t)
            if (c == u'.')
                c = sep;
        return Variant(StrToFloat(t));
    }

    TData& FData;
    TBoolParser FParser;
    Integer Code = lcEnd;
    String StrLexem;
    int FDepth = 0;
};

// ---------------------------------------------------------------------------
// TData: building and dropping the expression

void TData::CreateFilterExpression(const String& Text)
{
    FreeFilterExpression();
    if (Trim(Text).empty())
        return;
    try {
        TFilterBuilder builder(*this, Text);
        TExpressionNode* root = builder.Parse();
        for (TExpressionNode* node = FirstAlloc; node; node = node->NextAlloc)
            if (node->NodeType == ntField && node->FieldDesc->GetFieldDescKind() == fdkCalculated)
                root->UseCalculatedFields = true;
        FilterExpression = root;
    }
    catch (...) {
        FreeFilterExpression();
        throw;
    }
}

void TData::FreeFilterExpression()
{
    while (FirstAlloc) {
        TExpressionNode* next = FirstAlloc->NextAlloc;
        delete FirstAlloc;
        FirstAlloc = next;
    }
    FilterExpression = nullptr;
}

// ---------------------------------------------------------------------------
// Evaluation

namespace {

// A string operand of a field of a date type is read as a date: first with
// the locale's date and time format, then by the variant conversion, which
// raises for text that is no date.
void ToDate(Variant& V)
{
    if (!VarIsStr(V))
        return;
    TDateTime dt;
    if (TryStrToDateTime(V.AsString(), dt))
        V = Variant::FromDateTime(dt);
    else
        V = Variant::FromDateTime(VarToDateTime(V));
}

void UpperStrings(Variant& V)
{
    if (VarIsStr(V)) {
        V = AnsiUpperCase(V.AsString());
        return;
    }
    if (!VarIsArray(V))
        return;
    const Integer lo = VarArrayLowBound(V, 1), hi = VarArrayHighBound(V, 1);
    for (Integer i = lo; i <= hi; ++i) {
        Variant item = VarArrayGet(V, {i});
        if (VarIsStr(item))
            VarArrayPut(V, Variant(AnsiUpperCase(item.AsString())), {i});
    }
}

} // namespace

bool TData::EvalFilterExpression(TExpressionNode* Node)
{
    assert(Node);
    switch (Node->NodeType) {
    case ntAnd:
        return EvalFilterExpression(Node->LeftOperand) && EvalFilterExpression(Node->RightOperand);
    case ntOr:
        return EvalFilterExpression(Node->LeftOperand) || EvalFilterExpression(Node->RightOperand);
    case ntNot:
        return !EvalFilterExpression(Node->LeftOperand);
    case ntTrue:
        return true;
    case ntFalse:
    case ntField:
    case ntValue:
    case ntLower:
    case ntUpper:
        return false;
    default:
        break;
    }

    // A comparison: load both sides.
    bool leftDate = false, rightDate = false, boolField = false;
    auto load = [&](TExpressionNode* Operand, Variant& V, bool& IsDate) {
        if (Operand->NodeType == ntField) {
            GetFieldAsVariant(Operand->FieldDesc, FilterRecBuf, V);
            IsDate = IsDateType(Operand->FieldDesc->GetDataType());
            if (Operand->FieldDesc->GetDataType() == dtBool)
                boolField = true;
        }
        else if (Operand->NodeType == ntValue)
            V = Operand->Value;
    };
    Variant v1, v2;
    load(Node->LeftOperand, v1, leftDate);
    load(Node->RightOperand, v2, rightDate);
    if (leftDate)
        ToDate(v2);
    if (rightDate)
        ToDate(v1);

    if (FFilterCaseInsensitive) {
        if (VarIsStr(v1))
            v1 = AnsiUpperCase(v1.AsString());
        UpperStrings(v2);
    }
    // The case markers apply after the case-insensitive folding.
    auto mark = [](TExpressionNode* Operand, Variant& V) {
        TExpressionNode* marker = Operand->LeftOperand;
        if (!marker)
            return;
        if (marker->NodeType == ntLower)
            V = AnsiLowerCase(VarToStr(V));
        else if (marker->NodeType == ntUpper)
            V = AnsiUpperCase(VarToStr(V));
    };
    mark(Node->LeftOperand, v1);
    mark(Node->RightOperand, v2);

    const TExpressionType type = Node->NodeType;
    switch (type) {
    case ntMore:
    case ntLess:
    case ntMoreEqual:
    case ntLessEqual: {
        if (v1.IsNull() || v2.IsNull())
            return false;
        const TVariantRelationship r = VarCompareValue(v1, v2);
        switch (type) {
        case ntMore: return r == vrGreaterThan;
        case ntLess: return r == vrLessThan;
        case ntMoreEqual: return r == vrGreaterThan || r == vrEqual;
        default: return r == vrLessThan || r == vrEqual;
        }
    }
    default:
        break;
    }

    const bool isLike = type == ntLike || type == ntNotLike;
    const bool patterns = !FFilterNoPartialCompare || isLike;
    auto matches = [&](const Variant& Item) {
        if (patterns && (VarIsStr(v1) || (VarIsStr(Item) && type != ntEqual)))
            return LikeMatch(VarToStr(v1), VarToStr(Item));
        if (boolField && !v1.IsNull() && !Item.IsNull())
            return v1.AsBoolean() == Item.AsBoolean();
        return VarCompareValue(v1, Item) == vrEqual;
    };
    bool matched = false;
    if ((type == ntIn || type == ntNotIn) && VarIsArray(v2)) {
        const Integer hi = VarArrayHighBound(v2, 1);
        for (Integer i = VarArrayLowBound(v2, 1); i <= hi && !matched; ++i)
            matched = matches(VarArrayGet(v2, {i}));
    }
    else
        matched = matches(v2);
    return (type == ntNoEqual || type == ntNotLike || type == ntNotIn) ? !matched : matched;
}

// ---------------------------------------------------------------------------
// Pattern matching

namespace {

enum TLikeResult { lrNoMatch, lrMatch, lrExhausted };

bool IsStar(Char C)
{
    return C == u'*' || C == u'%';
}

// Positions from 1. "Exhausted" means S ran out before P could match: no
// later start for the same star can match either, which keeps the search
// from trying every split of S.
TLikeResult LikeMatchFrom(const String& S, const String& P, std::size_t i, std::size_t j)
{
    const std::size_t ls = S.size(), lp = P.size();
    while (j <= lp) {
        if (i > ls && !IsStar(P[j - 1]))
            break;
        if (!IsStar(P[j - 1])) {
            bool escaped = false;
            if (P[j - 1] == u'\\' && j < lp && P[j] == u'_') {
                ++j;
                escaped = true;
            }
            if (S[i - 1] != P[j - 1] && !(P[j - 1] == u'_' && !escaped))
                return lrNoMatch;
            ++i;
            ++j;
            continue;
        }
        // A run of stars matches what one star does.
        while (j < lp && IsStar(P[j]))
            ++j;
        if (j == lp)
            return lrMatch;
        for (;;) {
            const TLikeResult r = LikeMatchFrom(S, P, i, j + 1);
            if (r != lrNoMatch)
                return r;
            if (i > ls)
                return lrExhausted;
            ++i;
        }
    }
    if (i <= ls)
        return lrNoMatch;
    return j > lp ? lrMatch : lrExhausted;
}

} // namespace

bool LikeMatch(const String& S, const String& P)
{
    return LikeMatchFrom(S, P, 1, 1) == lrMatch;
}
