// Table-driven lexer of the database-access library and its SQL flavour,
// plus the routines that read and rewrite the FROM, WHERE and ORDER BY parts
// of a SELECT statement.
//
// Positions: window positions are 1-based character indexes into the text
// (or, for a stream lexer, into the blocks currently held); absolute
// positions add Offset. CurrPos/PrevPos are 0-based absolute positions.
#pragma once

#include "store/CLRClasses.h"
#include "store/CRTypes.h"

#include "rtl/Object.h"
#include "rtl/RtlTypes.h"
#include "rtl/Streams.h"

#include <bitset>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <vector>

// Lexem codes shared by every lexer.
constexpr Integer lcEnd = 0;
constexpr Integer lcSymbol = -102;
constexpr Integer lcIdent = -103;
constexpr Integer lcNumber = -105;
constexpr Integer lcString = -106;
constexpr Integer lcBlank = -107;
constexpr Integer lcComment = -108;

// First characters of the entries of a symbol table.
using TSymbolChars = std::bitset<256>;

// Shared tables, built on first use and kept for the life of the process;
// lexers point at them and never change them.
const TIntValueStringList* DefaultSymbolLexems();
const TSymbolChars& DefaultSymbolChars();
const TIntValueStringList* DefaultKeywordLexems();
const TIntValueStringList* SQLSymbolLexems();
const TSymbolChars& SQLSymbolChars();
const TIntValueStringList* SQLKeywordLexems();

// The first characters of a table's entries (8-bit characters only).
TSymbolChars SymbolCharsOf(const TIntValueStringList* Table);

class TParser : public TObject {
public:
    // A text lexer. The constructors set the lexer up with TParser's own
    // InitParser: a class that replaces InitParser calls it again at the end
    // of its own constructors (a virtual call made while a base is being
    // constructed does not reach the derived class).
    explicit TParser(const String& Text);
    // A stream lexer reading from the stream's current position; a nil
    // encoding means Encoding::Default(). The stream is not owned.
    TParser(TStream* Stream, Encoding* AEncoding);
    ~TParser() override;
    String ClassName() const override { return u"TParser"; }

    void SetText(const String& Text);
    virtual void ToBegin();

    Integer GetNextToken();
    virtual Integer GetNext(String& Lexem);
    Integer ToLexem(Integer Code, bool SkipSubQueries = false);
    // The first lexem at parenthesis depth 0 whose code is in Codes; 0 at
    // the end.
    Integer ToLexem(std::initializer_list<Integer> Codes);
    Integer ToLexem(const std::vector<Integer>& Codes);
    bool ToLexem(const String& Lexem);
    void Back();
    // Whether Symbol stands outside every literal, quoted name and comment
    // of the text, by the rules the scan itself reads them with: when not,
    // no lexem of the scan is Symbol. Also true where the text holds a
    // character the scan refuses, so that the caller's scan reports it.
    // Starts the text again.
    bool HoldsUnquoted(Char Symbol);

    Int64 CurrPos() const { return static_cast<Int64>(Pos) - 1 + Offset; }
    Int64 PrevPos() const { return OldPos - 1; }
    Int64 PrevPrevPos() const { return OldOldPos - 1; }
    Int64 CurrLine() const { return FCurrLine; }
    Int64 PrevLine() const { return FPrevLine; }
    Int64 CurrCol() const { return static_cast<Int64>(Pos) - FCurrBegLine; }
    Int64 PrevCol() const { return OldPos - FPrevBegLine; }

    bool IsSymbolCode(Integer Code) const;
    String GetSymbolByCode(Integer Code) const;
    TStream* GetStream() const { return FStream; }

    bool GetOmitBlank() const { return FOmitBlank; }
    void SetOmitBlank(bool Value) { FOmitBlank = Value; }
    bool GetOmitComment() const { return FOmitComment; }
    void SetOmitComment(bool Value) { FOmitComment = Value; }
    bool GetOmitInlineComment() const { return FOmitInlineComment; }
    void SetOmitInlineComment(bool Value) { FOmitInlineComment = Value; }
    bool GetOmitKeywords() const { return FOmitKeywords; }
    void SetOmitKeywords(bool Value) { FOmitKeywords = Value; }
    bool GetUppered() const { return FUppered; }
    void SetUppered(bool Value) { FUppered = Value; }
    bool GetQuotedString() const { return FQuotedString; }
    void SetQuotedString(bool Value) { FQuotedString = Value; }
    bool GetAdvancedStringParsing() const { return FAdvancedStringParsing; }
    void SetAdvancedStringParsing(bool Value) { FAdvancedStringParsing = Value; }
    Char GetDecSeparator() const { return FDecSeparator; }
    void SetDecSeparator(Char Value) { FDecSeparator = Value; }
    const String& GetCommentBegin() const { return FCommentBegin; }
    void SetCommentBegin(const String& Value) { FCommentBegin = Value; }
    const String& GetCommentEnd() const { return FCommentEnd; }
    void SetCommentEnd(const String& Value) { FCommentEnd = Value; }
    Integer GetToken() const { return FToken; }
    const String& GetLexem() const { return FLexem; }
    const TIntValueStringList* GetSymbolLexems() const { return FSymbolLexems; }
    void SetSymbolLexems(const TIntValueStringList* Value) { FSymbolLexems = Value; }
    const TIntValueStringList* GetKeywordLexems() const { return FKeywordLexems; }
    void SetKeywordLexems(const TIntValueStringList* Value) { FKeywordLexems = Value; }

protected:
    virtual void InitParser();
    virtual bool IsSymbol(Char C);
    virtual bool IsAlpha(Char C);
    virtual bool IsNumber(Char C);
    virtual bool IsStringQuote(Char C);
    virtual void ToRightQuoteCountLines(Char Quote);
    virtual void ToRightQuote(Char Quote);
    virtual bool IsIdentQuote(Char C);
    virtual bool IsInlineComment(Char C, Integer APos);

    // One lexem; its range is left in FLexemPos/FLexemLength.
    Integer ScanLexem();
    // Every character a lexem is made of is read through here: the window
    // at hand is read in place, the rest goes out of line.
    [[gnu::always_inline]] Char CharAt(Integer APos)
    {
        const Int64 rel = static_cast<Int64>(APos) - FBlockOffset;
        if (APos >= 1 && APos <= TextLength && rel >= 0 && rel < FBlockSize)
            return FCurrentBlock[static_cast<std::size_t>(rel)];
        return CharAtOutside(APos);
    }
    Char CharAtOutside(Integer APos);
    String TextAt(Integer APos, Integer Len);
    // Index of the range's text in a sorted table (a-z compared as A-Z), -1
    // when absent.
    Integer LookupLexem(Integer APos, Integer Len, const TIntValueStringList* Table);
    void AddToLexem(Integer APos, Integer Len);
    void ReadBlock();
    Char StoredCharAt(Integer APos) const;
    void RebaseBlocks();

    Int64 OldPos = 1;
    Int64 OldOldPos = 1;
    bool FOmitBlank = true;
    bool FOmitComment = false;
    bool FOmitInlineComment = false;
    bool FUppered = true;
    Int64 FCurrLine = 0;
    Int64 FPrevLine = 0;
    // Window position where the current line begins; may fall before the
    // blocks still held once a long line has been rebased away.
    Int64 FCurrBegLine = 1;
    Int64 FPrevBegLine = 1;
    bool FQuotedString = false;
    bool FAdvancedStringParsing = false;
    Char FDecSeparator = u'.';
    String FCommentBegin;
    String FCommentEnd;
    Integer FSavedPos = -1;
    Integer FLexemPos = -1;
    Integer FLexemLength = 0;
    Integer FToken = lcBlank;
    String FLexem;
    TStream* FStream = nullptr;
    Encoding* FEncoding = nullptr;
    Int64 FStartOffset = 0;
    std::deque<String> FStoredBlocks;
    String FCurrentBlock;
    Integer FFirstBlockOffset = 1;
    Integer FBlockOffset = 1;
    Integer FBlockSize = 0;
    Integer TextLength = 0;
    Integer Pos = 1;
    Int64 StreamLength = 0;
    Int64 Offset = 0;
    const TIntValueStringList* FSymbolLexems = nullptr;
    TSymbolChars FSymbolChars;
    const TIntValueStringList* FKeywordLexems = nullptr;
    bool FOmitKeywords = false;
    String FDesiredLexem;
    bool FDesiredLexemFound = false;

private:
    friend class TSQLClauseScan;

    void SetTextBlock(const String& Text);
    bool BlankAt(Integer APos);
    void CountLineAt(Char C);
    bool MatchesAt(Integer APos, const String& S);
    bool RangeMeetsDesired(Integer APos, Integer Len);
    // Steps Pos over the comment that begins at it (C is the character
    // there); false, with Pos where it was, when none does.
    bool SkipComment(Char C);
    // The length of the symbol lexem at Start: the longest table entry
    // reachable through entries each one character longer than the one
    // before (1 when none); Index is that entry's, or -1.
    Integer LongestSymbolAt(Integer Start, Integer& Index);
    Integer ToLexemOf(const Integer* Codes, std::size_t Count);
    // A character's classes as HoldsUnquoted keeps them; unless Full, a
    // letter's others are left unasked (kQuickPartial).
    enum : std::uint8_t {
        kQuickKnown = 1,
        kQuickAlpha = 2,
        kQuickNumber = 4,
        kQuickSymbol = 8,
        kQuickQuote = 16,
        kQuickPartial = 32
    };
    std::uint8_t QuickClassesOf(Char C, bool Full);
    void ResetStreamWindow();

    // Window position where the lexem proper (after blanks and comments)
    // began in the last scan.
    Integer FTokenStart = 1;
    // Bytes of a character cut by a block boundary, decoded with the next
    // block.
    TBytes FCarry;
};

using TClausesArr = std::vector<Integer>;

class TSQLParser : public TParser {
public:
    explicit TSQLParser(const String& Text);
    TSQLParser(TStream* Stream, Encoding* AEncoding);
    String ClassName() const override { return u"TSQLParser"; }

    bool IsClauseLexem(Integer Code) const;
    Integer PosClauseLexem(Integer Code) const;
    Integer CompareClauseLexems(Integer Code1, Integer Code2) const;

    virtual bool IsMacroAllowed(Integer Code);
    virtual bool IsNumericMacroNameAllowed();
    virtual bool IsSelectModifier(Integer Code);
    virtual bool IsFunctionOrConst(const String& UpperedName);
    virtual bool IsQuasiColumn(const String& UpperedName);

protected:
    void InitParser() override;
    bool IsAlpha(Char C) override;
    bool IsStringQuote(Char C) override;
    bool IsIdentQuote(Char C) override;
    bool IsInlineComment(Char C, Integer APos) override;

    TClausesArr FClauses;
};

// A lexer class for the clause routines: makes a lexer of that class over a
// text.
using TSQLParserClass = std::unique_ptr<TSQLParser> (*)(const String& Text);

template <class T>
TSQLParserClass SQLParserClassOf()
{
    return [](const String& Text) -> std::unique_ptr<TSQLParser> { return std::make_unique<T>(Text); };
}

// The text of a clause of a SELECT (or WITH ... SELECT) at parenthesis
// depth 0, from its first lexem to its last; a final ";" is not part of it.
String SQLGetFrom(const String& SQL, TSQLParserClass ParserClass, bool OmitComments, const String& MacroChar);
String SQLGetWhere(const String& SQL, TSQLParserClass ParserClass, bool OmitComments, const String& MacroChar);
String SQLGetOrderBy(const String& SQL, TSQLParserClass ParserClass);
// The name of the first table of a SELECT statement's FROM clause, as
// written (a dotted name joined without blanks); empty when the clause does
// not begin with a name or the text is no SELECT.
String SQLGetFirstTable(const String& SQL);
void SQLGetWherePositions(const String& SQL, String& Condition, TSQLParserClass ParserClass, Int64& EndPos,
                          Int64& StartPos, const String& MacroChar, bool OmitComments);
String SQLAddWhere(const String& SQL, const String& Condition, TSQLParserClass ParserClass,
                   const String& MacroChar, bool OmitComments = false);
String SQLSetWhere(const String& SQL, const String& Condition, TSQLParserClass ParserClass, bool OmitComments);
String SQLSetOrderBy(const String& SQL, const String& Fields, TSQLParserClass ParserClass);
