// Backtracking regular-expression engine over UTF-16 text.
//
// An expression compiles to a program of 16-bit units (magic unit, then nodes
// of opcode + 32-bit next link + operands) which the matcher runs with an
// explicit backtracking stack, so neither deep nesting nor long subjects can
// overflow the machine stack.
#pragma once

#include "rtl/Exceptions.h"
#include "rtl/Lists.h"
#include "rtl/RtlTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ERegExpr : public Exception {
public:
    ERegExpr(const String& msg, Integer errorCode, Integer compilerErrorPos)
        : Exception(msg), ErrorCode(errorCode), CompilerErrorPos(compilerErrorPos)
    {
    }
    String ClassName() const override { return u"ERegExpr"; }

    Integer ErrorCode;
    Integer CompilerErrorPos;
};

// Takes a character and returns it with its case inverted.
using TRegExprInvertCaseFunction = std::function<Char(Char)>;

class TRegExpr {
public:
    static constexpr int NSUBEXP = 15;         // entry 0 is the whole match
    static constexpr int LoopStackMax = 10;    // nested counted loops
    static constexpr Integer BracesMax = 2147483646;

    // Modifier bits (also the 1-based index order of GetModifier/SetModifier).
    enum : Integer {
        MaskModI = 1,
        MaskModR = 2,
        MaskModS = 4,
        MaskModG = 8,
        MaskModM = 16,
        MaskModX = 32,
    };

    TRegExpr();
    virtual ~TRegExpr();
    TRegExpr(const TRegExpr&) = delete;
    TRegExpr& operator=(const TRegExpr&) = delete;

    String GetExpression() const;
    void SetExpression(const String& value);

    String GetModifierStr() const;
    void SetModifierStr(const String& value);
    // index 1..6 = i, r, s, g, m, x; any other index raises error 1013.
    bool GetModifier(int index);
    void SetModifier(int index, bool value);
    bool GetModifierI() { return GetModifier(1); }
    void SetModifierI(bool v) { SetModifier(1, v); }
    bool GetModifierR() { return GetModifier(2); }
    void SetModifierR(bool v) { SetModifier(2, v); }
    bool GetModifierS() { return GetModifier(3); }
    void SetModifierS(bool v) { SetModifier(3, v); }
    bool GetModifierG() { return GetModifier(4); }
    void SetModifierG(bool v) { SetModifier(4, v); }
    bool GetModifierM() { return GetModifier(5); }
    void SetModifierM(bool v) { SetModifier(5, v); }
    bool GetModifierX() { return GetModifier(6); }
    void SetModifierX(bool v) { SetModifier(6, v); }

    const String& GetSpaceChars() const { return fSpaceChars; }
    void SetSpaceChars(const String& value);
    const String& GetWordChars() const { return fWordChars; }
    void SetWordChars(const String& value);
    const String& GetLineSeparators() const { return fLineSeparators; }
    void SetLineSeparators(const String& value);
    String GetLinePairedSeparator() const;
    void SetLinePairedSeparator(const String& value);
    const TRegExprInvertCaseFunction& GetInvertCase() const { return fInvertCase; }
    void SetInvertCase(const TRegExprInvertCaseFunction& value);

    void Compile();
    Integer GetCompilerErrorPos() const;
    virtual String ErrorMsg(Integer errorId);
    // Returns the code of the last error raised and resets it.
    Integer LastError();
    static Integer VersionMajor() { return 0; }
    static Integer VersionMinor() { return 947; }

    // A search that would take an unreasonable number of steps (exponential
    // backtracking through back-references or nested counted loops) gives up
    // with error 1016 instead of running on; every character a repetition
    // examines is a step.
    bool Exec(const String& inputString);
    bool ExecPos(Integer offset = 1);
    bool ExecNext();

    // What the most recent search cost: matcher steps (every character a
    // repetition examines is one), the high-water mark of the backtracking
    // stack and the bytes of visited-state table it allocated. For tests and
    // diagnostics; a search that raised keeps the figures it reached.
    struct TSearchStats {
        Int64 Steps = 0;
        Int64 PeakStackBytes = 0;
        Int64 MemoBytes = 0;
    };
    TSearchStats GetSearchStats() const;

    String GetInputString();
    void SetInputString(const String& value);

    // 1-based position, length and text of subexpression idx (0 = whole match);
    // -1 / empty when idx is out of range, there is no subject or it did not match.
    Integer GetMatchPos(Integer idx) const;
    Integer GetMatchLen(Integer idx) const;
    String GetMatch(Integer idx) const;
    Integer GetSubExprMatchCount() const;

    String Substitute(const String& templ);
    void Split(const String& inputStr, TStrings* pieces);
    String Replace(const String& inputStr, const String& replaceStr, bool useSubstitution = false);
    String Dump();

    static Char InvertCaseFunction(Char ch);

protected:
    // Raises ERegExpr for an error code; every error of the engine goes here.
    virtual void Error(Integer errorId);

private:
    struct Compiler;
    struct Matcher;
    struct FirstSet;

    [[noreturn]] void Fail(Integer errorId);
    void InvalidateProgram();
    void CheckCompiled();
    void CompileExpression(const String& expr);
    void ComputeHints(Integer topFlags);
    void PrepareSearch();
    bool ExecPrim(Integer offset);
    bool MatchAt(Integer pos);
    String CharListText(Integer at) const;
    static bool ParseModifiers(const Char* s, size_t len, Integer& mods);

    // Match entries: positions in the subject, -1 when unset.
    Integer startp[NSUBEXP];
    Integer endp[NSUBEXP];
    Integer LoopStack[LoopStackMax];
    Integer LoopStackIdx = 0;

    // Optimisation hints of the compiled program.
    Char regstart = 0;
    Word reganch = 0;
    Integer regmust = -1;   // unit index of the literal in the program
    Integer regmlen = 0;

    Integer fInputStart = 0;
    Integer fInputEnd = 0;
    Integer regparse = 0;
    Integer regnpar = 1;
    Integer regexpbeg = -1;  // >= 0 while compiling
    bool fExprIsCompiled = false;
    std::vector<Word> programm;
    bool fHasExpression = false;
    String fExpression;
    bool fHasInput = false;
    String fInputString;     // always NUL-terminated by the string itself
    Integer fInputLen = 0;   // characters before the first NUL
    Integer fLastError = 0;
    Integer fModifiers = 0;
    Integer fCompModifiers = 0;
    Integer fProgModifiers = 0;
    String fSpaceChars;
    String fWordChars;
    TRegExprInvertCaseFunction fInvertCase;
    bool fDefaultInvertCase = true;
    String fLineSeparators;
    bool fLinePairedSeparatorAssigned = false;
    Char fLinePairedSeparatorHead = 0;
    Char fLinePairedSeparatorTail = 0;

    // Derived look-up tables (bit sets over all UTF-16 units).
    std::vector<std::uint64_t> fWordBits;
    std::vector<std::uint64_t> fSpaceBits;
    std::vector<std::uint64_t> fLineSepBits;
    // Per program unit: index into fClassBits of a class node, or -1.
    std::vector<Integer> fClassIndex;
    std::vector<std::vector<std::uint64_t>> fClassBits;
    // First characters a match can begin with (used when fFirstValid).
    std::vector<std::uint64_t> fFirstBits;
    bool fFirstValid = false;
    // The search tables above and the matcher's are up to date.
    bool fFirstComputed = false;
    // Texts of regmust and of the literal the program begins with.
    String fMustText;
    String fPrefix;
    std::unique_ptr<Matcher> fMatcher;
};
