// Filter expressions of the record store: the tokenizer that reads filter
// texts (and the store's index field lists), the expression tree a filter
// text parses into, and the pattern matcher behind LIKE and partial
// compare. TData builds the tree (CreateFilterExpression) and evaluates it
// against one record (EvalFilterExpression); the in-memory store calls the
// evaluation from its record test.
//
// A filter text compares fields with literals: "=", "<>", "<", ">", "<=",
// ">=", IS [NOT] NULL, [NOT] LIKE, [NOT] IN (list), joined by NOT, AND and
// OR (AND binds tighter). Field names may be dotted or bracketed (blanks
// allowed inside brackets); LOWER(x) and UPPER(x) change the case of one
// operand.
#pragma once

#include "store/CRParser.h"
#include "store/MemData.h"

#include "rtl/Variant.h"

// Token codes of the filter tables (symbols 1-12, keywords 13-23).
enum TFilterCode : Integer {
    fcEqual = 1,
    fcMore = 2,
    fcLess = 3,
    fcMoreEqual = 4,
    fcLessEqual = 5,
    fcNoEqual = 6,
    fcLeftParen = 7,
    fcRightParen = 8,
    fcMinus = 9,
    fcPlus = 10,
    fcLeftBracket = 11,
    fcRightBracket = 12,
    fcAnd = 13,
    fcFalse = 14,
    fcIs = 15,
    fcLike = 16,
    fcNot = 17,
    fcNull = 18,
    fcOr = 19,
    fcTrue = 20,
    fcIn = 21,
    fcLower = 22,
    fcUpper = 23,
};

// Shared tables, built once and kept for the life of the process.
const TIntValueStringList* FilterSymbolLexems();
const TIntValueStringList* FilterKeywordLexems();

// The lexer over a filter text or an index field list: the filter symbol
// and keyword tables, and doubled apostrophes kept inside strings.
class TBoolParser : public TParser {
public:
    explicit TBoolParser(const String& Text);
    String ClassName() const override { return u"TBoolParser"; }

protected:
    // A pair of apostrophes is stepped over as a whole, whatever the quote:
    // a filter string holds an apostrophe written twice.
    void ToRightQuote(Char Quote) override;
};

enum TExpressionType : Byte {
    ntEqual,
    ntMore,
    ntLess,
    ntMoreEqual,
    ntLessEqual,
    ntNoEqual,
    ntAnd,
    ntOr,
    ntNot,
    ntField,
    ntValue,
    ntTrue,
    ntFalse,
    ntLike,
    ntNotLike,
    ntIn,
    ntNotIn,
    ntLower,
    ntUpper,
};

class TExpressionNode {
public:
    // The node allocated before this one: every node of a tree hangs on this
    // chain, so the tree is freed without walking it.
    TExpressionNode* NextAlloc = nullptr;
    TExpressionType NodeType = ntTrue;
    // First operand; on an operand node its case marker (ntLower, ntUpper).
    TExpressionNode* LeftOperand = nullptr;
    TExpressionNode* RightOperand = nullptr;
    TExpressionNode* NextOperand = nullptr;
    TFieldDesc* FieldDesc = nullptr;
    Variant Value;
    // Set on the root: some field of the expression is calculated.
    bool UseCalculatedFields = false;
};

// Whether the whole of S matches the whole of P: "*" and "%" match any run
// of characters, "_" one character, a backslash before "_" makes it plain.
// Characters compare exactly, code unit by code unit.
bool LikeMatch(const String& S, const String& P);
