#include "engines/RegExpr.h"

#include "rtl/CharClass.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace {

// Opcodes of the program; the numbers are part of the program layout.
enum : Word {
    OP_END = 0,
    OP_BOL = 1,
    OP_EOL = 2,
    OP_ANY = 3,
    OP_ANYOF = 4,
    OP_ANYBUT = 5,
    OP_BRANCH = 6,
    OP_BACK = 7,
    OP_EXACTLY = 8,
    OP_NOTHING = 9,
    OP_STAR = 10,
    OP_PLUS = 11,
    OP_ANYDIGIT = 12,
    OP_NOTDIGIT = 13,
    OP_ANYLETTER = 14,
    OP_NOTLETTER = 15,
    OP_ANYSPACE = 16,
    OP_NOTSPACE = 17,
    OP_BRACES = 18,
    OP_COMMENT = 19,
    OP_EXACTLYCI = 20,
    OP_ANYOFCI = 21,
    OP_ANYBUTCI = 22,
    OP_LOOPENTRY = 23,
    OP_LOOP = 24,
    OP_BSUBEXP = 28,
    OP_BSUBEXPCI = 29,
    OP_STARNG = 30,
    OP_PLUSNG = 31,
    OP_BRACESNG = 32,
    OP_LOOPNG = 33,
    OP_BOLML = 34,
    OP_EOLML = 35,
    OP_ANYML = 36,
    OP_BOUND = 37,
    OP_NOTBOUND = 38,
    OP_OPEN = 39,   // OPEN[n] = 39 + n
    OP_CLOSE = 54,  // CLOSE[n] = 54 + n
};

#if defined(__GNUC__)
#define KVX_ALWAYS_INLINE __attribute__((always_inline))
#else
#define KVX_ALWAYS_INLINE
#endif

constexpr Word kMagic = 216;
constexpr Int64 kStepLimitBase = 10000000;
constexpr Int64 kStepLimitPerChar = 1000;
// Steps a search runs before it starts remembering visited states.
constexpr Int64 kMemoThreshold = 20000;
constexpr Integer kInfinite = 2147483647;

// Parse flags carried upwards while compiling.
constexpr Integer FLAG_WORST = 0;
constexpr Integer FLAG_HASWIDTH = 1;
constexpr Integer FLAG_SIMPLE = 2;
constexpr Integer FLAG_SPSTART = 4;

using Bits = std::vector<std::uint64_t>;

Bits NewBits() { return Bits(65536 / 64, 0); }
inline bool TestBit(const Bits& b, Char c) { return (b[c >> 6] >> (c & 63)) & 1; }
inline void SetBit(Bits& b, Char c) { b[c >> 6] |= std::uint64_t(1) << (c & 63); }

Bits BitsOf(const String& chars)
{
    Bits b = NewBits();
    for (Char c : chars) SetBit(b, c);
    return b;
}

// Case inversion of every UTF-16 unit under the default function, built once.
const std::array<Char, 65536>& DefaultInvertTable()
{
    static const std::array<Char, 65536> table = [] {
        std::array<Char, 65536> t{};
        for (std::uint32_t c = 0; c < 65536; ++c) t[c] = TRegExpr::InvertCaseFunction(Char(c));
        return t;
    }();
    return table;
}

// Named apart from the runtime's IntToStr: this file shares a unity batch
// with others that call the 64-bit overload.
String RegExprIntText(Integer v)
{
    std::string s = std::to_string(v);
    return String(s.begin(), s.end());
}

String Pad2(Integer v)
{
    String s = RegExprIntText(v);
    while (s.size() < 2) s.insert(s.begin(), u' ');
    return s;
}

bool IsHexDigit(Char c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }
Integer HexValue(Char c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return c - u'A' + 10;
}

bool IsMeta(Char c)
{
    switch (c) {
    case u'^': case u'$': case u'.': case u'[': case u'(': case u')':
    case u'|': case u'?': case u'+': case u'*': case u'\\': case u'{':
        return true;
    default:
        return false;
    }
}

bool IsXSpace(Char c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

size_t NulLength(const String& s)
{
    size_t n = s.find(u'\0');
    return n == String::npos ? s.size() : n;
}

} // namespace

// ---------------------------------------------------------------------------
// Compiler

struct TRegExpr::Compiler {
    TRegExpr& re;
    const Char* expr;
    Integer len;
    std::vector<Word> code;

    Char Peek(Integer k = 0) const
    {
        Integer p = re.regparse + k;
        return p < len ? expr[p] : Char(0);
    }
    bool AtEnd() const { return re.regparse >= len; }

    Integer GetInt(Integer at) const { return Integer(std::uint32_t(code[at]) | (std::uint32_t(code[at + 1]) << 16)); }
    void SetInt(Integer at, Integer v)
    {
        code[at] = Word(std::uint32_t(v) & 0xFFFF);
        code[at + 1] = Word(std::uint32_t(v) >> 16);
    }
    Integer Next(Integer p) const
    {
        Integer off = GetInt(p + 1);
        return off == 0 ? -1 : p + off;
    }

    Integer EmitNode(Word op)
    {
        if (code.size() > 0x3FFFFFF0u) re.Fail(101);
        Integer at = Integer(code.size());
        code.push_back(op);
        code.push_back(0);
        code.push_back(0);
        return at;
    }
    void EmitC(Char c) { code.push_back(c); }
    void EmitInt(Integer v)
    {
        code.push_back(Word(std::uint32_t(v) & 0xFFFF));
        code.push_back(Word(std::uint32_t(v) >> 16));
    }
    // Puts a node of `size` units in front of the operand at `opnd`; the
    // operand is the last thing emitted, so no outside link points into it.
    void Insert(Word op, Integer opnd, Integer size)
    {
        code.insert(code.begin() + opnd, size_t(size), Word(0));
        code[opnd] = op;
    }
    void Tail(Integer p, Integer val)
    {
        Integer scan = p;
        for (;;) {
            Integer temp = Next(scan);
            if (temp < 0) break;
            scan = temp;
        }
        SetInt(scan + 1, val - scan);
    }
    void OpTail(Integer p, Integer val)
    {
        if (p < 0 || code[p] != OP_BRANCH) return;
        Tail(p + 3, val);
    }

    bool ModI() const { return re.fCompModifiers & MaskModI; }

    // Whether «{n}», «{n,}» or «{n,m}» begins at the read position: the
    // number of digits of n and of m (-1 without a comma) and the offset of
    // the "}". Any other "{" is a literal.
    bool BracesForm(Integer& d1, Integer& d2, Integer& close) const
    {
        Integer p = 1;
        d1 = 0;
        while (Peek(p) >= u'0' && Peek(p) <= u'9') ++p, ++d1;
        if (Peek() != u'{' || d1 == 0) return false;
        d2 = -1;
        if (Peek(p) == u',') {
            ++p;
            d2 = 0;
            while (Peek(p) >= u'0' && Peek(p) <= u'9') ++p, ++d2;
        }
        close = p;
        return Peek(p) == u'}';
    }
    // A character list ends at its first 0 unit, and no subject character
    // is NUL; so a NUL member could never match and is left out.
    void EmitMember(Char c)
    {
        if (c != 0) EmitC(c);
    }

    Integer ParseReg(bool paren, Integer& flags);
    Integer ParseBranch(Integer& flags);
    Integer ParsePiece(Integer& flags);
    Integer ParseAtom(Integer& flags);
    Char UnQuoteChar();
    void ParseClass(bool negate);
    void EmitComplexBraces(Integer ret, Integer min, Integer max, bool lazy);
};

Integer TRegExpr::Compiler::ParseReg(bool paren, Integer& flags)
{
    flags = FLAG_HASWIDTH;
    Integer ret = -1;
    Integer parno = 0;
    if (paren) {
        if (re.regnpar >= NSUBEXP) re.Fail(102);
        parno = re.regnpar++;
        ret = EmitNode(Word(OP_OPEN + parno));
    }
    Integer savedMods = re.fCompModifiers;

    Integer flagtemp = 0;
    Integer br = ParseBranch(flagtemp);
    if (ret >= 0)
        Tail(ret, br);
    else
        ret = br;
    if (!(flagtemp & FLAG_HASWIDTH)) flags &= ~FLAG_HASWIDTH;
    flags |= flagtemp & FLAG_SPSTART;
    // Each branch is linked behind the previous one directly, so a long
    // alternation is not walked again for every branch.
    Integer last = br;
    while (!AtEnd() && Peek() == u'|') {
        ++re.regparse;
        br = ParseBranch(flagtemp);
        Tail(last, br);
        last = br;
        if (!(flagtemp & FLAG_HASWIDTH)) flags &= ~FLAG_HASWIDTH;
        flags |= flagtemp & FLAG_SPSTART;
    }

    Integer ender = EmitNode(paren ? Word(OP_CLOSE + parno) : Word(OP_END));
    Tail(ret, ender);
    for (Integer b = ret; b >= 0; b = Next(b)) OpTail(b, ender);

    if (paren) {
        if (AtEnd() || Peek() != u')') re.Fail(103);
        ++re.regparse;
    } else if (!AtEnd()) {
        if (Peek() == u')') re.Fail(104);
        re.Fail(105);
    }
    re.fCompModifiers = savedMods;
    return ret;
}

Integer TRegExpr::Compiler::ParseBranch(Integer& flags)
{
    flags = FLAG_WORST;
    Integer ret = EmitNode(OP_BRANCH);
    Integer chain = -1;
    while (!AtEnd() && Peek() != u'|' && Peek() != u')') {
        Integer flagtemp = 0;
        Integer latest = ParsePiece(flagtemp);
        flags |= flagtemp & FLAG_HASWIDTH;
        if (chain < 0)
            flags |= flagtemp & FLAG_SPSTART;
        else
            Tail(chain, latest);
        chain = latest;
    }
    if (chain < 0) EmitNode(OP_NOTHING);
    return ret;
}

void TRegExpr::Compiler::EmitComplexBraces(Integer ret, Integer min, Integer max, bool lazy)
{
    Insert(OP_LOOPENTRY, ret, 3);
    Integer loop = EmitNode(lazy ? OP_LOOPNG : OP_LOOP);
    EmitInt(min);
    EmitInt(max);
    EmitInt((ret + 3) - loop);
    Tail(ret, loop);
    Tail(ret + 3, loop);
}

Integer TRegExpr::Compiler::ParsePiece(Integer& flags)
{
    Integer flagtemp = 0;
    Integer ret = ParseAtom(flagtemp);
    if (AtEnd()) {
        flags = flagtemp;
        return ret;
    }
    Char op = Peek();
    if (op != u'*' && op != u'+' && op != u'?' && op != u'{') {
        flags = flagtemp;
        return ret;
    }

    Integer bracesMin = 0, bracesMax = 0;
    if (op == u'{') {
        // Only «{n}», «{n,}» and «{n,m}» are quantifiers; anything else leaves
        // the "{" to start a literal.
        Integer d1 = 0, d2 = -1, p = 0;
        if (!BracesForm(d1, d2, p)) {
            flags = flagtemp;
            return ret;
        }
        Integer p2 = 1 + d1 + 1;
        auto number = [&](Integer from, Integer digits) -> Integer {
            if (digits > 8) {
                re.regparse += from + digits;
                re.Fail(122);
            }
            Integer v = 0;
            for (Integer i = 0; i < digits; ++i) v = v * 10 + (Peek(from + i) - u'0');
            return v;
        };
        Integer startAt = re.regparse;
        bracesMin = number(1, d1);
        re.regparse = startAt;
        if (d2 < 0)
            bracesMax = bracesMin;
        else if (d2 == 0)
            bracesMax = BracesMax;
        else {
            bracesMax = number(p2, d2);
            re.regparse = startAt;
        }
        re.regparse += p;  // at the "}"
        if (bracesMin > bracesMax) re.Fail(124);
    }

    if (!(flagtemp & FLAG_HASWIDTH) && op != u'?') re.Fail(106);
    ++re.regparse;  // past the quantifier character or the "}"

    bool lazy = false;
    if (!AtEnd() && Peek() == u'?') {
        lazy = true;
        ++re.regparse;
    } else if (!(re.fCompModifiers & MaskModG)) {
        lazy = true;
    }
    bool simple = flagtemp & FLAG_SIMPLE;

    switch (op) {
    case u'*':
        flags = FLAG_WORST | FLAG_SPSTART;
        if (simple) {
            Insert(lazy ? OP_STARNG : OP_STAR, ret, 3);
        } else if (lazy) {
            EmitComplexBraces(ret, 0, BracesMax, true);
        } else {
            Insert(OP_BRANCH, ret, 3);
            OpTail(ret, EmitNode(OP_BACK));
            OpTail(ret, ret);
            Tail(ret, EmitNode(OP_BRANCH));
            Tail(ret, EmitNode(OP_NOTHING));
        }
        break;
    case u'+':
        flags = FLAG_HASWIDTH | FLAG_SPSTART;
        if (simple) {
            Insert(lazy ? OP_PLUSNG : OP_PLUS, ret, 3);
        } else if (lazy) {
            EmitComplexBraces(ret, 1, BracesMax, true);
        } else {
            Integer next = EmitNode(OP_BRANCH);
            Tail(ret, next);
            Tail(EmitNode(OP_BACK), ret);
            Tail(next, EmitNode(OP_BRANCH));
            Tail(ret, EmitNode(OP_NOTHING));
        }
        break;
    case u'?':
        flags = FLAG_WORST;
        if (!lazy) {
            Insert(OP_BRANCH, ret, 3);
            Tail(ret, EmitNode(OP_BRANCH));
            Integer nothing = EmitNode(OP_NOTHING);
            Tail(ret, nothing);
            OpTail(ret, nothing);
        } else if (simple) {
            Insert(OP_BRACESNG, ret, 7);
            SetInt(ret + 3, 0);
            SetInt(ret + 5, 1);
        } else {
            EmitComplexBraces(ret, 0, 1, true);
        }
        break;
    default:  // braces
        flags = bracesMax > 0 ? (FLAG_HASWIDTH | FLAG_SPSTART) : FLAG_WORST;
        if (simple) {
            Insert(lazy ? OP_BRACESNG : OP_BRACES, ret, 7);
            SetInt(ret + 3, bracesMin);
            SetInt(ret + 5, bracesMax);
        } else {
            EmitComplexBraces(ret, bracesMin, bracesMax, lazy);
        }
        break;
    }

    if (!AtEnd()) {
        Char c = Peek();
        Integer d1 = 0, d2 = -1, close = 0;
        if (c == u'*' || c == u'+' || c == u'?' || (c == u'{' && BracesForm(d1, d2, close))) re.Fail(107);
    }
    return ret;
}

Char TRegExpr::Compiler::UnQuoteChar()
{
    // regparse is at the character after the backslash.
    Char c = Peek();
    switch (c) {
    case u't': return u'\t';
    case u'n': return u'\n';
    case u'r': return u'\r';
    case u'f': return u'\f';
    case u'a': return Char(7);
    case u'e': return Char(27);
    case u'x': {
        ++re.regparse;
        if (AtEnd()) re.Fail(111);
        if (Peek() == u'{') {
            Integer v = 0;
            for (;;) {
                ++re.regparse;
                if (AtEnd()) re.Fail(111);
                Char d = Peek();
                if (d == u'}') break;
                if (!IsHexDigit(d)) re.Fail(108);
                if (v & 0xF000) re.Fail(112);
                v = v * 16 + HexValue(d);
            }
            return Char(v);
        }
        Char d1 = Peek();
        if (!IsHexDigit(d1)) re.Fail(108);
        ++re.regparse;
        if (AtEnd()) re.Fail(111);
        Char d2 = Peek();
        if (!IsHexDigit(d2)) re.Fail(108);
        return Char(HexValue(d1) * 16 + HexValue(d2));
    }
    default:
        return c;
    }
}

void TRegExpr::Compiler::ParseClass(bool negate)
{
    bool ci = ModI();
    EmitNode(negate ? (ci ? OP_ANYBUTCI : OP_ANYBUT) : (ci ? OP_ANYOFCI : OP_ANYOF));
    bool canBeRange = false;
    Char rangeBeg = 0;
    auto member = [&](Char c) {
        EmitMember(c);
        canBeRange = true;
        rangeBeg = c;
    };
    if (!AtEnd() && Peek() == u']') {
        member(u']');
        ++re.regparse;
    }
    auto isClassEscape = [](Char c) {
        return c == u'd' || c == u'D' || c == u's' || c == u'S' || c == u'w' || c == u'W';
    };
    while (!AtEnd() && Peek() != u']') {
        Char c = Peek();
        if (c == u'-' && canBeRange && Peek(1) != u']' && re.regparse + 1 < len &&
            !(Peek(1) == u'\\' && isClassEscape(Peek(2)))) {
            ++re.regparse;  // the "-"
            Char rangeEnd;
            if (Peek() == u'\\') {
                ++re.regparse;
                if (AtEnd()) re.Fail(110);
                rangeEnd = UnQuoteChar();
            } else {
                rangeEnd = Peek();
            }
            ++re.regparse;
            bool cyr = re.fCompModifiers & MaskModR;
            if (cyr && rangeBeg == 0x430 && rangeEnd == 0x44F) {
                for (Char x = 0x431; x <= 0x44F; ++x) EmitC(x);
                EmitC(0x451);
            } else if (cyr && rangeBeg == 0x410 && rangeEnd == 0x42F) {
                for (Char x = 0x411; x <= 0x42F; ++x) EmitC(x);
                EmitC(0x401);
            } else if (cyr && rangeBeg == 0x430 && rangeEnd == 0x42F) {
                for (Char x = 0x431; x <= 0x44F; ++x) EmitC(x);
                EmitC(0x451);
                for (Char x = 0x410; x <= 0x42F; ++x) EmitC(x);
                EmitC(0x401);
            } else {
                if (rangeEnd < rangeBeg) re.Fail(109);
                for (std::uint32_t x = std::uint32_t(rangeBeg) + 1; x <= rangeEnd; ++x) EmitMember(Char(x));
            }
            canBeRange = false;
            continue;
        }
        if (c == u'\\') {
            ++re.regparse;
            if (AtEnd()) re.Fail(110);
            Char e = Peek();
            if (e == u'd') {
                for (Char d = u'0'; d <= u'9'; ++d) EmitC(d);
                canBeRange = false;
            } else if (e == u's') {
                for (Char s : re.fSpaceChars) EmitMember(s);
                canBeRange = false;
            } else if (e == u'w') {
                for (Char w : re.fWordChars) EmitMember(w);
                canBeRange = false;
            } else {
                member(UnQuoteChar());
            }
            ++re.regparse;
            continue;
        }
        member(c);
        ++re.regparse;
    }
    if (AtEnd()) re.Fail(113);
    ++re.regparse;  // the "]"
    EmitC(0);
}

Integer TRegExpr::Compiler::ParseAtom(Integer& flags)
{
    flags = FLAG_WORST;
    Char c = Peek();

    if ((re.fCompModifiers & MaskModX) && (IsXSpace(c) || c == u'#')) {
        while (!AtEnd() && (IsXSpace(Peek()) || Peek() == u'#')) {
            if (Peek() == u'#') {
                while (!AtEnd() && Peek() != u'\r' && Peek() != u'\n') ++re.regparse;
                while (!AtEnd() && (Peek() == u'\r' || Peek() == u'\n')) ++re.regparse;
            } else {
                ++re.regparse;
            }
        }
        return EmitNode(OP_COMMENT);
    }

    ++re.regparse;
    bool lineMode = (re.fCompModifiers & MaskModM) &&
                    (!re.fLineSeparators.empty() || re.fLinePairedSeparatorAssigned);
    switch (c) {
    case u'^':
        return EmitNode(lineMode ? OP_BOLML : OP_BOL);
    case u'$':
        return EmitNode(lineMode ? OP_EOLML : OP_EOL);
    case u'.':
        if (re.fCompModifiers & MaskModS) {
            flags = FLAG_HASWIDTH | FLAG_SIMPLE;
            return EmitNode(OP_ANY);
        }
        flags = FLAG_HASWIDTH;
        return EmitNode(OP_ANYML);
    case u'[': {
        Integer ret = Integer(code.size());
        bool negate = false;
        if (!AtEnd() && Peek() == u'^') {
            negate = true;
            ++re.regparse;
        }
        ParseClass(negate);
        flags = FLAG_HASWIDTH | FLAG_SIMPLE;
        return ret;
    }
    case u'(': {
        if (Peek() == u'?') {
            ++re.regparse;
            if (Peek() == u'#') {
                while (!AtEnd() && Peek() != u')') ++re.regparse;
                if (AtEnd()) re.Fail(125);
                ++re.regparse;
                return EmitNode(OP_COMMENT);
            }
            Integer start = re.regparse;
            while (!AtEnd() && Peek() != u')') ++re.regparse;
            if (AtEnd()) re.Fail(127);
            if (!ParseModifiers(expr + start, size_t(re.regparse - start), re.fCompModifiers)) re.Fail(127);
            ++re.regparse;
            return EmitNode(OP_COMMENT);
        }
        Integer flagtemp = 0;
        Integer ret = ParseReg(true, flagtemp);
        flags |= flagtemp & (FLAG_HASWIDTH | FLAG_SPSTART);
        return ret;
    }
    case u'|':
    case u')':
    case 0:
        re.Fail(114);
    case u'?':
    case u'+':
    case u'*':
        re.Fail(115);
    case u'\\': {
        if (AtEnd()) re.Fail(116);
        Char e = Peek();
        Integer ret;
        switch (e) {
        case u'd': ret = EmitNode(OP_ANYDIGIT); flags = FLAG_HASWIDTH | FLAG_SIMPLE; break;
        case u'D': ret = EmitNode(OP_NOTDIGIT); flags = FLAG_HASWIDTH | FLAG_SIMPLE; break;
        case u'w': ret = EmitNode(OP_ANYLETTER); flags = FLAG_HASWIDTH | FLAG_SIMPLE; break;
        case u'W': ret = EmitNode(OP_NOTLETTER); flags = FLAG_HASWIDTH | FLAG_SIMPLE; break;
        case u's': ret = EmitNode(OP_ANYSPACE); flags = FLAG_HASWIDTH | FLAG_SIMPLE; break;
        case u'S': ret = EmitNode(OP_NOTSPACE); flags = FLAG_HASWIDTH | FLAG_SIMPLE; break;
        case u'b': ret = EmitNode(OP_BOUND); break;
        case u'B': ret = EmitNode(OP_NOTBOUND); break;
        case u'A': ret = EmitNode(OP_BOL); break;
        case u'Z': ret = EmitNode(OP_EOL); break;
        default:
            if (e >= u'1' && e <= u'9') {
                ret = EmitNode(ModI() ? OP_BSUBEXPCI : OP_BSUBEXP);
                EmitC(Char(e - u'0'));
            } else {
                Char lit = UnQuoteChar();
                if (lit == 0) {
                    // No subject character is NUL, so this literal never
                    // matches; an empty class says so without putting a 0
                    // inside a character list.
                    ret = EmitNode(OP_ANYOF);
                } else {
                    ret = EmitNode(ModI() ? OP_EXACTLYCI : OP_EXACTLY);
                    EmitC(lit);
                }
                EmitC(0);
            }
            flags = FLAG_HASWIDTH | FLAG_SIMPLE;
            break;
        }
        ++re.regparse;
        return ret;
    }
    default: {
        // A literal run; "{" may only start it.
        Integer start = re.regparse - 1;
        bool ext = re.fCompModifiers & MaskModX;
        Integer p = re.regparse;
        while (p < len && !IsMeta(expr[p]) && !(ext && expr[p] == u'#')) ++p;
        Integer runLen = p - start;
        if (runLen <= 0) re.Fail(119);
        if (runLen > 1 && p < len) {
            Char q = expr[p];
            if (q == u'*' || q == u'+' || q == u'?' || q == u'{') --runLen;
        }
        flags = FLAG_HASWIDTH;
        // A "{" standing where an atom begins is a literal, but not one the
        // repetition counter takes.
        if (runLen == 1 && expr[start] != u'{') flags |= FLAG_SIMPLE;
        Integer ret = EmitNode(ModI() ? OP_EXACTLYCI : OP_EXACTLY);
        for (Integer i = 0; i < runLen; ++i) {
            Char ch = expr[start + i];
            if (ext && IsXSpace(ch)) continue;
            EmitC(ch);
        }
        EmitC(0);
        re.regparse = start + runLen;
        return ret;
    }
    }
}

// ---------------------------------------------------------------------------
// Object and settings

TRegExpr::TRegExpr()
{
    fModifiers = MaskModR | MaskModS | MaskModG;
    fSpaceChars = String(u" \t\n\r\f");
    fWordChars = String(u"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_");
    fLineSeparators = String(u"\r\n\v\f\u2028\u2029\u0085");
    fLinePairedSeparatorAssigned = true;
    fLinePairedSeparatorHead = u'\r';
    fLinePairedSeparatorTail = u'\n';
    fInvertCase = &TRegExpr::InvertCaseFunction;
    fDefaultInvertCase = true;
    for (Integer i = 0; i < NSUBEXP; ++i) startp[i] = endp[i] = -1;
    for (Integer& l : LoopStack) l = 0;
    fWordBits = BitsOf(fWordChars);
    fSpaceBits = BitsOf(fSpaceChars);
    fLineSepBits = BitsOf(fLineSeparators);
}

TRegExpr::~TRegExpr() = default;

void TRegExpr::Fail(Integer errorId)
{
    Error(errorId);
    // An override that returns still must not let the operation go on.
    throw ERegExpr(ErrorMsg(errorId), errorId, GetCompilerErrorPos());
}

void TRegExpr::Error(Integer errorId)
{
    fLastError = errorId;
    Integer pos = GetCompilerErrorPos();
    String msg = ErrorMsg(errorId);
    if (errorId < 1000) msg += u" (pos " + RegExprIntText(pos) + u")";
    throw ERegExpr(msg, errorId, pos);
}

String TRegExpr::ErrorMsg(Integer errorId)
{
    switch (errorId) {
    case 0: return u"No errors";
    case 100: return u"TRegExpr(comp): Null Argument";
    case 101: return u"TRegExpr(comp): Regexp Too Big";
    case 102: return u"TRegExpr(comp): ParseReg Too Many ()";
    case 103: return u"TRegExpr(comp): ParseReg Unmatched ()";
    case 104: return u"TRegExpr(comp): ParseReg Unmatched ()";
    case 105: return u"TRegExpr(comp): ParseReg Junk On End";
    case 106: return u"TRegExpr(comp): *+ Operand Could Be Empty";
    case 107: return u"TRegExpr(comp): Nested *?+";
    case 108: return u"TRegExpr(comp): Bad Hex Digit";
    case 109: return u"TRegExpr(comp): Invalid [] Range";
    case 110: return u"TRegExpr(comp): Parse Atom Trailing \\";
    case 111: return u"TRegExpr(comp): No Hex Code After \\x";
    case 112: return u"TRegExpr(comp): Hex Code After \\x Is Too Big";
    case 113: return u"TRegExpr(comp): Unmatched []";
    case 114: return u"TRegExpr(comp): Internal Urp";
    case 115: return u"TRegExpr(comp): ?+*{ Follows Nothing";
    case 116: return u"TRegExpr(comp): Trailing \\";
    case 119: return u"TRegExpr(comp): RarseAtom Internal Disaster";
    case 122: return u"TRegExpr(comp): BRACES Argument Too Big";
    case 124: return u"TRegExpr(comp): BRACE Min Param Greater then Max";
    case 125: return u"TRegExpr(comp): Unclosed (?#Comment)";
    case 126:
        return u"TRegExpr(comp): If you want take part in beta-testing BRACES '{min,max}' and non-greedy ops "
               u"'*?', '+?', '?" u"?' for complex cases - remove '.' from {.$DEFINE ComplexBraces}";
    case 127: return u"TRegExpr(comp): Urecognized Modifier";
    case 128: return u"TRegExpr(comp): LinePairedSeparator must countain two different chars or no chars at all";
    case 1000: return u"TRegExpr(exec): RegRepeat Called Inappropriately";
    case 1001: return u"TRegExpr(exec): MatchPrim Memory Corruption";
    case 1002: return u"TRegExpr(exec): MatchPrim Corrupted Pointers";
    case 1003: return u"TRegExpr(exec): Not Assigned Expression Property";
    case 1004: return u"TRegExpr(exec): Corrupted Program";
    case 1005: return u"TRegExpr(exec): No Inpit String Specified";
    case 1006: return u"TRegExpr(exec): Offset Must Be Greater Then 0";
    case 1007: return u"TRegExpr(exec): ExecNext Without Exec[Pos]";
    case 1008: return u"TRegExpr(exec): GetInputString Without InputString";
    case 1011: return u"TRegExpr(dump): Corrupted Opcode";
    case 1014: return u"TRegExpr(exec): Loop Stack Exceeded";
    case 1015: return u"TRegExpr(exec): Loop Without LoopEntry !";
    case 1016: return u"TRegExpr(exec): Match Too Complex";
    default: return u"Unknown error";
    }
}

Integer TRegExpr::LastError()
{
    Integer r = fLastError;
    fLastError = 0;
    return r;
}

Integer TRegExpr::GetCompilerErrorPos() const { return regexpbeg >= 0 ? regparse - regexpbeg : 0; }

void TRegExpr::InvalidateProgram()
{
    programm.clear();
    fClassIndex.clear();
    fClassBits.clear();
    fFirstComputed = false;
}

String TRegExpr::GetExpression() const { return fHasExpression ? fExpression : String(); }

void TRegExpr::SetExpression(const String& value)
{
    if (fHasExpression && value == fExpression && fExprIsCompiled) return;
    fExprIsCompiled = false;
    fHasExpression = false;
    fExpression.clear();
    InvalidateProgram();
    if (!value.empty()) {
        fExpression = value;
        fHasExpression = true;
    }
}

bool TRegExpr::ParseModifiers(const Char* s, size_t len, Integer& mods)
{
    bool clear = false;
    for (size_t i = 0; i < len; ++i) {
        Char c = s[i];
        Integer bit = 0;
        switch (c) {
        case u'-': clear = true; continue;
        case u'i': case u'I': bit = MaskModI; break;
        case u'r': case u'R': bit = MaskModR; break;
        case u's': case u'S': bit = MaskModS; break;
        case u'g': case u'G': bit = MaskModG; break;
        case u'm': case u'M': bit = MaskModM; break;
        case u'x': case u'X': bit = MaskModX; break;
        default: return false;
        }
        if (clear)
            mods &= ~bit;
        else
            mods |= bit;
    }
    return true;
}

String TRegExpr::GetModifierStr() const
{
    String r = u"-";
    static const Char letters[] = u"irsgmx";
    for (int i = 0; i < 6; ++i) {
        if (fModifiers & (1 << i))
            r.insert(r.begin(), letters[i]);
        else
            r.push_back(letters[i]);
    }
    if (!r.empty() && r.back() == u'-') r.pop_back();
    return r;
}

void TRegExpr::SetModifierStr(const String& value)
{
    if (!ParseModifiers(value.data(), value.size(), fModifiers)) Fail(1013);
}

bool TRegExpr::GetModifier(int index)
{
    if (index < 1 || index > 6) Fail(1013);
    return fModifiers & (1 << (index - 1));
}

void TRegExpr::SetModifier(int index, bool value)
{
    if (index < 1 || index > 6) Fail(1013);
    Integer bit = 1 << (index - 1);
    if (value)
        fModifiers |= bit;
    else
        fModifiers &= ~bit;
}

void TRegExpr::SetSpaceChars(const String& value)
{
    fSpaceChars = value;
    fSpaceBits = BitsOf(value);
    fFirstComputed = false;
}

void TRegExpr::SetWordChars(const String& value)
{
    fWordChars = value;
    fWordBits = BitsOf(value);
    fFirstComputed = false;
}

void TRegExpr::SetLineSeparators(const String& value)
{
    if (value == fLineSeparators) return;
    fLineSeparators = value;
    fLineSepBits = BitsOf(value);
    InvalidateProgram();
}

String TRegExpr::GetLinePairedSeparator() const
{
    if (!fLinePairedSeparatorAssigned) return String();
    return String{fLinePairedSeparatorHead, fLinePairedSeparatorTail};
}

void TRegExpr::SetLinePairedSeparator(const String& value)
{
    if (value.size() == 2 && value[0] != value[1]) {
        if (fLinePairedSeparatorAssigned && fLinePairedSeparatorHead == value[0] &&
            fLinePairedSeparatorTail == value[1])
            return;
        fLinePairedSeparatorAssigned = true;
        fLinePairedSeparatorHead = value[0];
        fLinePairedSeparatorTail = value[1];
        InvalidateProgram();
    } else if (value.empty()) {
        if (fLinePairedSeparatorAssigned) {
            fLinePairedSeparatorAssigned = false;
            InvalidateProgram();
        }
    } else {
        Fail(128);
    }
}

void TRegExpr::SetInvertCase(const TRegExprInvertCaseFunction& value)
{
    fInvertCase = value;
    fDefaultInvertCase = !value;
    if (!value) fInvertCase = &TRegExpr::InvertCaseFunction;
    fFirstComputed = false;
}

Char TRegExpr::InvertCaseFunction(Char ch)
{
    if (ch >= 0x20AC) return ch;
    Char up = CharUpper(ch);
    if (up != ch) return up;
    return CharLower(ch);
}

// ---------------------------------------------------------------------------
// Compilation

void TRegExpr::Compile()
{
    if (!fHasExpression) Fail(1003);
    CompileExpression(fExpression);
}

void TRegExpr::CheckCompiled()
{
    if (!programm.empty() && fModifiers != fProgModifiers) InvalidateProgram();
    if (programm.empty()) {
        if (!fHasExpression) Fail(1003);
        CompileExpression(fExpression);
    }
    if (programm.empty() || programm[0] != kMagic) Fail(1004);
}

namespace {
// Size in units of the node at p, header and operands included.
Integer NodeSize(const std::vector<Word>& code, Integer p)
{
    Word op = code[p];
    Integer s = p + 3;
    switch (op) {
    case OP_ANYOF: case OP_ANYBUT: case OP_ANYOFCI: case OP_ANYBUTCI:
    case OP_EXACTLY: case OP_EXACTLYCI:
        while (code[s] != 0) ++s;
        return s + 1 - p;
    case OP_BSUBEXP: case OP_BSUBEXPCI: return 4;
    case OP_BRACES: case OP_BRACESNG: return 7;
    case OP_LOOP: case OP_LOOPNG: return 9;
    default: return 3;
    }
}
} // namespace

void TRegExpr::CompileExpression(const String& expr)
{
    regparse = 0;
    regexpbeg = 0;
    InvalidateProgram();
    fExprIsCompiled = false;
    fProgModifiers = fModifiers;
    fCompModifiers = fModifiers;
    try {
        Compiler c{*this, expr.data(), Integer(NulLength(expr)), {}};
        c.code.reserve(64);
        c.code.push_back(kMagic);
        regnpar = 1;
        Integer flags = 0;
        c.ParseReg(false, flags);
        programm = std::move(c.code);
        ComputeHints(flags);
    } catch (...) {
        InvalidateProgram();
        fExprIsCompiled = false;
        regexpbeg = -1;
        throw;
    }
    fExprIsCompiled = true;
    regexpbeg = -1;
}

void TRegExpr::ComputeHints(Integer topFlags)
{
    regstart = 0;
    reganch = 0;
    regmust = -1;
    regmlen = 0;
    fMustText.clear();
    fPrefix.clear();
    auto next = [&](Integer p) {
        Integer off = Integer(std::uint32_t(programm[p + 1]) | (std::uint32_t(programm[p + 2]) << 16));
        return off == 0 ? -1 : p + off;
    };
    Integer scan = 1;
    if (programm[scan] == OP_BRANCH && next(scan) >= 0 && programm[next(scan)] == OP_END) {
        scan += 3;
        if (programm[scan] == OP_EXACTLY) {
            regstart = programm[scan + 3];
            for (Integer i = scan + 3; programm[i] != 0; ++i) fPrefix.push_back(Char(programm[i]));
        } else if (programm[scan] == OP_BOL) {
            reganch = 1;
        }
        if (topFlags & FLAG_SPSTART) {
            Integer longest = -1, len = 0;
            for (; scan >= 0; scan = next(scan)) {
                if (programm[scan] == OP_EXACTLY) {
                    Integer n = 0;
                    while (programm[scan + 3 + n] != 0) ++n;
                    if (n >= len) {
                        longest = scan + 3;
                        len = n;
                    }
                }
            }
            if (longest >= 0 && len > 0) {
                regmust = longest;
                regmlen = len;
                for (Integer i = 0; i < len; ++i) fMustText.push_back(Char(programm[longest + i]));
            }
        }
    }
    // Bit sets of the classes, for a constant-time membership test. Each
    // takes 8 KB, so an expression of very many classes gets them for its
    // first ones only; the others are tested against their lists.
    constexpr size_t kMaxClassBits = 128;
    fClassIndex.assign(programm.size(), -1);
    fClassBits.clear();
    for (Integer p = 1; p < Integer(programm.size());) {
        Word op = programm[p];
        if ((op == OP_ANYOF || op == OP_ANYBUT || op == OP_ANYOFCI || op == OP_ANYBUTCI) &&
            fClassBits.size() < kMaxClassBits) {
            Bits b = NewBits();
            for (Integer s = p + 3; programm[s] != 0; ++s) SetBit(b, programm[s]);
            if (op == OP_ANYOFCI || op == OP_ANYBUTCI) {
                // Valid while the default case inversion is in force.
                const auto& inv = DefaultInvertTable();
                Bits ci = NewBits();
                for (std::uint32_t x = 0; x < 65536; ++x)
                    if (TestBit(b, Char(x)) || TestBit(b, inv[x])) SetBit(ci, Char(x));
                b.swap(ci);
            }
            fClassIndex[p] = Integer(fClassBits.size());
            fClassBits.push_back(std::move(b));
        }
        if (op == OP_END) break;
        p += NodeSize(programm, p);
    }
    fFirstComputed = false;
}

// ---------------------------------------------------------------------------
// Matcher

struct TRegExpr::Matcher {
    // The backtracking stack is a run of 32-bit words. A frame is its
    // operands followed by a header word (kind in the low byte, a small
    // operand such as a group or loop level above it), so a frame costs
    // only the words it needs: a long repeated group leaves three small
    // frames per iteration instead of fixed-size records.
    enum Kind : std::uint32_t {
        kUndoStart,      // hdr: group; old startp
        kUndoEnd,        // hdr: group; old endp
        kUndoLoopCount,  // hdr: level; old counter
        kUndoLoopIdx,    // hdr: old LoopStackIdx
        kUndoIterStart,  // hdr: level; old iteration start
        kUndoArrival,    // loop head, old arrival
        kBranch,         // BRANCH node to try next, input
        kRepGreedy,      // repeat node, start, n, top, unit
        kRepLazy,        // repeat node, start, k, n, unit
        kLoopExit,       // hdr: depth; loop node, input
        kLoopBody,       // hdr: depth; loop node, input
    };
    // Grown with realloc, which can move a large block by remapping its
    // pages instead of copying and clearing them as a vector would.
    struct WordStack {
        std::uint32_t* words = nullptr;
        size_t size = 0;
        WordStack() = default;
        WordStack(const WordStack&) = delete;
        WordStack& operator=(const WordStack&) = delete;
        ~WordStack() { std::free(words); }
        void Grow(size_t need)
        {
            size_t n = std::max(need, size * 2 + 256);
            void* p = std::realloc(words, n * sizeof(std::uint32_t));
            if (!p) throw std::bad_alloc();
            words = static_cast<std::uint32_t*>(p);
            size = n;
        }
    };
    WordStack stack;
    size_t peakStack = 0;  // words, over the current search
    // Input position at the latest arrival at each loop head of a BRANCH/BACK
    // loop on the current path; an iteration that comes back to the head
    // without consuming anything is refused, so such loops always end. Loops
    // whose body always consumes input need no such check and are not heads.
    std::vector<Integer> arrival;
    std::vector<char> isLoopHead;
    std::vector<Integer> loopHeads;
    // Input position where the current iteration of each counted loop began.
    Integer iterStart[LoopStackMax] = {};

    // Visited (node, position) states. Without back-references and counted
    // loops, and with loop bodies that must consume input, whether the rest
    // of the program matches from a state depends on the state alone, and a
    // state cannot be reached again while its first visit is still being
    // explored; so a second visit can only fail and is cut off. This bounds
    // the work of pathological expressions to nodes x positions. It is
    // switched on only once a search has run many steps. The table is kept
    // in pages allocated as states are visited, so a search pays for the
    // part of the subject it reaches, never for the whole subject.
    static constexpr int kPageBits = 15;  // bits per page: 4 KB
    static constexpr size_t kPageWords = (size_t(1) << kPageBits) / 64;
    static constexpr Int64 kMemoMaxBytes = Int64(1) << 25;
    bool memoPossible = false;   // for the program
    bool memoAllowed = false;    // for the current search
    bool memoOn = false;
    Integer nodeCount = 0;
    std::vector<Integer> nodeId;     // per program unit, -1 when no node starts there
    std::vector<std::unique_ptr<std::uint64_t[]>> memoPages;
    Integer memoBase = 0;        // input position of the table's first row
    Int64 memoBytes = 0;         // allocated and cleared by the current search, page table included
    Int64 steps = 0;
    Int64 memoThreshold = 0;
    // Steps one search may take before it gives up with error 1016, so that
    // an exponential or quadratic search (back-references, nested counted
    // loops) ends. Every character a repetition examines is a step.
    Int64 stepLimit = 0;

    // What a search has learnt about one repetition of a single-character
    // operand. [runFrom, runEnd) is a run of characters the operand matches;
    // when runStops the run cannot be extended (the operand fails at runEnd or
    // the subject ends there), so a repetition starting inside the run counts
    // to runEnd without looking. [failLo, failHi] are positions from which
    // the rest of the program after the repetition is known to fail (only
    // kept where the memo's reasoning holds); a repetition whose every
    // candidate end lies in there fails at once. Without them a search such
    // as «\w+@\w+» over a long run of word characters would count and scan
    // the run again from every start position.
    struct Repeat {
        Int64 search = -1;  // the search the record belongs to
        Integer runFrom = -1;
        Integer runEnd = -1;
        bool runStops = false;
        Integer failLo = 0;
        Integer failHi = -1;
    };
    static constexpr Integer kWorthRemembering = 16;  // characters
    std::vector<Integer> repeatSlot;  // per program unit: index into repeats, or -1
    std::vector<Repeat> repeats;
    Int64 search = 0;  // numbers the searches, so that starting one clears no records

    // The record of repeat node rp for the current search, or null.
    Repeat* Record(Integer rp)
    {
        Integer slot = repeatSlot[size_t(rp)];
        if (slot < 0) return nullptr;
        Repeat* r = &repeats[size_t(slot)];
        if (r->search != search) *r = Repeat{search};
        return r;
    }
    Repeat* FailRecord(Integer rp, Integer unit)
    {
        return memoPossible && unit == 1 ? Record(rp) : nullptr;
    }
    static Integer RepeatMin(const Word* code, Integer rp);
    // r is the failure record (FailRecord) or null.
    Integer SeekDown(const Word* code, const Char* s, Integer rp, Repeat* r, Integer start, Integer n, Integer min,
                     Integer unit);
    Integer SeekUp(const Word* code, const Char* s, Integer rp, Repeat* r, Integer start, Integer k, Integer n,
                   Integer unit);
    static void NoteFailed(Repeat* r, Integer start, Integer lo, Integer hi);
    bool Seen(Integer pc, Integer in);
};

namespace {
inline Integer ReadInt(const Word* code, Integer at)
{
    return Integer(std::uint32_t(code[at]) | (std::uint32_t(code[at + 1]) << 16));
}

inline std::uint32_t header(std::uint32_t kind, Integer small = 0)
{
    return std::uint32_t(kind) | (std::uint32_t(small) << 8);
}
inline Integer word(std::uint32_t w) { return Integer(w); }

// When the rest after repeat node rp begins with a literal, its first
// character must stand where the rest would start.
inline Char Lookahead(const Word* code, Integer rp)
{
    Integer rest = rp + ReadInt(code, rp + 1);
    return code[rest] == OP_EXACTLY ? Char(code[rest + 3]) : Char(0);
}
} // namespace

inline Integer TRegExpr::Matcher::RepeatMin(const Word* code, Integer rp)
{
    Word op = code[rp];
    if (op == OP_BRACES || op == OP_BRACESNG) return ReadInt(code, rp + 3);
    return (op == OP_STAR || op == OP_STARNG) ? 0 : 1;
}

// The largest count from n down to min worth trying the rest after, or less
// than min when there is none.
inline Integer TRegExpr::Matcher::SeekDown(const Word* code, const Char* s, Integer rp, Repeat* r, Integer start,
                                           Integer n, Integer min, Integer unit)
{
    const Char la = Lookahead(code, rp);
    Int64 work = 0;
    while (n >= min) {
        Integer at = start + n * unit;
        if (r && at >= r->failLo && at <= r->failHi) {
            n = r->failLo - 1 - start;
            continue;
        }
        if (!la || s[at] == la) break;
        --n;
        ++work;
    }
    steps += work;
    return n;
}

// The smallest count from k up to n worth trying, or more than n.
inline Integer TRegExpr::Matcher::SeekUp(const Word* code, const Char* s, Integer rp, Repeat* r, Integer start,
                                         Integer k, Integer n, Integer unit)
{
    const Char la = Lookahead(code, rp);
    Int64 work = 0;
    while (k <= n) {
        Integer at = start + k * unit;
        if (r && at >= r->failLo && at <= r->failHi) {
            k = r->failHi + 1 - start;
            continue;
        }
        if (!la || s[at] == la) break;
        ++k;
        ++work;
    }
    steps += work;
    return k;
}

// Whether the state was visited before in this search; marks it.
bool TRegExpr::Matcher::Seen(Integer pc, Integer in)
{
    assert(in >= memoBase);
    Int64 bit = Int64(in - memoBase) * nodeCount + nodeId[size_t(pc)];
    size_t page = size_t(bit >> kPageBits);
    if (page >= memoPages.size()) {
        // The page table counts too: a program of very many nodes spreads a
        // few positions over many pages.
        memoBytes += Int64((page + 1 - memoPages.size()) * sizeof(memoPages[0]));
        memoPages.resize(page + 1);
    }
    auto& words = memoPages[page];
    if (!words) {
        words.reset(new std::uint64_t[kPageWords]());
        memoBytes += Int64(kPageWords * sizeof(std::uint64_t));
    }
    std::uint64_t& w = words[size_t(bit & ((Int64(1) << kPageBits) - 1)) >> 6];
    std::uint64_t mask = std::uint64_t(1) << (bit & 63);
    if (w & mask) return true;
    w |= mask;
    // A search that wanders over more states than the table may hold goes
    // on without it.
    if (memoBytes > kMemoMaxBytes) memoOn = memoAllowed = false;
    return false;
}

// The rest failed after every count from lo to hi of the repeat that began
// at start. A short range is not worth the record: trying it again costs no
// more than recording it.
void TRegExpr::Matcher::NoteFailed(Repeat* r, Integer start, Integer lo, Integer hi)
{
    if (!r || hi - lo < kWorthRemembering) return;
    Integer a = start + lo, b = start + hi;
    if (r->failLo <= r->failHi && a <= r->failHi + 1 && b + 1 >= r->failLo) {
        r->failLo = std::min(r->failLo, a);
        r->failHi = std::max(r->failHi, b);
    } else {
        r->failLo = a;
        r->failHi = b;
    }
}

// The characters a match starting at a node can begin with.
struct TRegExpr::FirstSet {
    TRegExpr& re;
    Bits& bits;
    // Nodes the walk may visit. Alternatives that can all match empty make
    // the walk branch at every group; past this budget the set is given up,
    // which only costs the search its shortcut.
    Integer budget = 4096;

    Integer Next(Integer p) const
    {
        Integer off = ReadInt(re.programm.data(), p + 1);
        return off == 0 ? -1 : p + off;
    }
    void Or(const Bits& b)
    {
        for (size_t i = 0; i < bits.size(); ++i) bits[i] |= b[i];
    }
    // One single-character node; false when it can begin with anything.
    bool Node(Integer p)
    {
        const auto& code = re.programm;
        switch (code[p]) {
        case OP_EXACTLY:
            if (code[p + 3] == 0) return false;
            SetBit(bits, code[p + 3]);
            return true;
        case OP_EXACTLYCI:
            // The literal's character or its inversion, as the matcher and
            // the repetition counter compare.
            if (code[p + 3] == 0 || !re.fDefaultInvertCase) return false;
            SetBit(bits, code[p + 3]);
            SetBit(bits, DefaultInvertTable()[code[p + 3]]);
            return true;
        case OP_ANYOF:
            if (re.fClassIndex.empty() || re.fClassIndex[p] < 0) return false;
            Or(re.fClassBits[size_t(re.fClassIndex[p])]);
            return true;
        case OP_ANYOFCI:
            if (!re.fDefaultInvertCase || re.fClassIndex.empty() || re.fClassIndex[p] < 0) return false;
            Or(re.fClassBits[size_t(re.fClassIndex[p])]);
            return true;
        case OP_ANYDIGIT:
            for (Char d = u'0'; d <= u'9'; ++d) SetBit(bits, d);
            return true;
        case OP_ANYLETTER:
            Or(re.fWordBits);
            return true;
        case OP_ANYSPACE:
            Or(re.fSpaceBits);
            return true;
        default:
            return false;
        }
    }
    bool Chain(Integer p, int depth)
    {
        if (depth > 40) return false;
        const auto& code = re.programm;
        while (p >= 0) {
            if (--budget < 0) return false;
            Word op = code[p];
            switch (op) {
            case OP_BOL: case OP_EOL: case OP_BOLML: case OP_EOLML: case OP_BOUND: case OP_NOTBOUND:
            case OP_NOTHING: case OP_COMMENT:
                p = Next(p);
                continue;
            case OP_EXACTLY: case OP_EXACTLYCI:
                if (code[p + 3] == 0) {
                    p = Next(p);
                    continue;
                }
                return Node(p);
            case OP_STAR: case OP_STARNG:
                if (!Node(p + 3)) return false;
                p = Next(p);
                continue;
            case OP_PLUS: case OP_PLUSNG:
                return Node(p + 3);
            case OP_BRACES: case OP_BRACESNG:
                if (!Node(p + 7)) return false;
                if (ReadInt(code.data(), p + 3) > 0) return true;
                p = Next(p);
                continue;
            case OP_BRANCH: {
                Integer nb = Next(p);
                if (nb < 0 || code[nb] != OP_BRANCH) {
                    p += 3;
                    continue;
                }
                for (Integer b = p; b >= 0 && code[b] == OP_BRANCH; b = Next(b))
                    if (!Chain(b + 3, depth + 1)) return false;
                return true;
            }
            case OP_LOOPENTRY: {
                Integer loop = Next(p);
                if (loop < 0) return false;
                if (!Chain(p + 3, depth + 1)) return false;
                if (ReadInt(code.data(), loop + 3) > 0) return true;
                p = Next(loop);
                continue;
            }
            default:
                if (op > OP_OPEN && op < OP_CLOSE + NSUBEXP && op != OP_CLOSE) {
                    p = Next(p);
                    continue;
                }
                return Node(p);
            }
        }
        return false;
    }
};

void TRegExpr::PrepareSearch()
{
    if (!fMatcher) fMatcher = std::make_unique<Matcher>();
    if (fFirstComputed) return;
    Matcher& m = *fMatcher;
    const Integer size = Integer(programm.size());
    const Word* code = programm.data();
    m.isLoopHead.assign(programm.size(), 0);
    m.arrival.assign(programm.size(), -1);
    m.loopHeads.clear();
    m.nodeId.assign(programm.size(), -1);
    m.repeatSlot.assign(programm.size(), -1);
    m.repeats.clear();
    m.nodeCount = 0;
    m.memoPossible = true;
    std::vector<Integer> backs;
    for (Integer p = 1; p < size;) {
        Word op = code[p];
        m.nodeId[size_t(p)] = m.nodeCount++;
        if (op == OP_BSUBEXP || op == OP_BSUBEXPCI || op == OP_LOOPENTRY || op == OP_LOOP || op == OP_LOOPNG)
            m.memoPossible = false;
        if (op == OP_BACK) backs.push_back(p);
        if (op == OP_STAR || op == OP_PLUS || op == OP_BRACES || op == OP_STARNG || op == OP_PLUSNG ||
            op == OP_BRACESNG) {
            Integer opnd = p + ((op == OP_BRACES || op == OP_BRACESNG) ? 7 : 3);
            if (code[opnd] != OP_BSUBEXP && code[opnd] != OP_BSUBEXPCI) {
                m.repeatSlot[size_t(p)] = Integer(m.repeats.size());
                m.repeats.emplace_back();
            }
        }
        if (op == OP_END) break;
        p += NodeSize(programm, p);
    }
    // A BRANCH/BACK loop whose body can come back to its head without
    // consuming anything needs the arrival check, and defeats the memo: the
    // outcome then depends on where the iteration began, which the state does
    // not hold. The walk follows every way through a node that can succeed
    // without consuming; the walks share a budget, past which the remaining
    // loops are treated as able to, which only costs the shortcuts.
    std::vector<Integer> seen(programm.size(), -1);
    Integer budget = 1 << 20;
    for (size_t bi = 0; bi < backs.size(); ++bi) {
        const Integer b = backs[bi];
        const Integer head = b + ReadInt(code, b + 1);
        bool empty = budget < 0;
        std::vector<Integer> todo{head};
        while (!todo.empty() && !empty) {
            Integer p = todo.back();
            todo.pop_back();
            if (p <= 0 || p >= size || seen[size_t(p)] == Integer(bi)) continue;
            if (--budget < 0 || p == b) {
                empty = true;
                break;
            }
            seen[size_t(p)] = Integer(bi);
            Word op = code[p];
            Integer off = ReadInt(code, p + 1);
            Integer nx = off == 0 ? -1 : p + off;
            switch (op) {
            case OP_END:
            case OP_ANY: case OP_ANYML: case OP_ANYOF: case OP_ANYBUT: case OP_ANYOFCI: case OP_ANYBUTCI:
            case OP_ANYDIGIT: case OP_NOTDIGIT: case OP_ANYLETTER: case OP_NOTLETTER:
            case OP_ANYSPACE: case OP_NOTSPACE:
                break;  // consumes a character, or ends the program
            case OP_EXACTLY: case OP_EXACTLYCI:
                if (code[p + 3] == 0) todo.push_back(nx);
                break;
            case OP_BRANCH:
                todo.push_back(p + 3);
                if (nx > 0 && code[nx] == OP_BRANCH) todo.push_back(nx);
                break;
            case OP_PLUS: case OP_PLUSNG:
                if (code[p + 3] == OP_BSUBEXP || code[p + 3] == OP_BSUBEXPCI) todo.push_back(nx);
                break;
            case OP_BRACES: case OP_BRACESNG:
                if (ReadInt(code, p + 3) == 0 || code[p + 7] == OP_BSUBEXP || code[p + 7] == OP_BSUBEXPCI)
                    todo.push_back(nx);
                break;
            case OP_LOOP: case OP_LOOPNG:
                todo.push_back(nx);
                todo.push_back(p + ReadInt(code, p + 7));
                break;
            default:
                // Assertions, NOTHING, COMMENT, BACK, STAR, groups, back-
                // references and loop entries may all take nothing.
                todo.push_back(nx);
                break;
            }
        }
        if (empty) {
            m.memoPossible = false;
            if (head > 0 && head < size && !m.isLoopHead[size_t(head)]) {
                m.isLoopHead[size_t(head)] = 1;
                m.loopHeads.push_back(head);
            }
        }
    }

    fFirstBits = NewBits();
    FirstSet fs{*this, fFirstBits};
    fFirstValid = !reganch && !regstart && fs.Chain(1, 0);
    fFirstComputed = true;
}

bool TRegExpr::MatchAt(Integer pos)
{
    using M = Matcher;
    Matcher& m = *fMatcher;
    std::fill(std::begin(startp), std::end(startp), -1);
    std::fill(std::begin(endp), std::end(endp), -1);
    for (Integer h : m.loopHeads) m.arrival[size_t(h)] = -1;
    std::uint32_t* st = m.stack.words;
    size_t sp = 0;
    LoopStackIdx = 0;

    const Word* code = programm.data();
    const Char* s = fInputString.data();
    const Integer end = fInputEnd;
    const bool hasLoops = !m.loopHeads.empty();
    const bool defInv = fDefaultInvertCase;
    const auto& invTable = DefaultInvertTable();
    auto inv = [&](Char c) -> Char { return defInv ? invTable[c] : fInvertCase(c); };
    auto isWord = [&](Char c) { return TestBit(fWordBits, c); };
    auto isSpace = [&](Char c) { return TestBit(fSpaceBits, c); };
    auto isLineSep = [&](Char c) { return TestBit(fLineSepBits, c); };
    auto nextOf = [&](Integer p) -> Integer {
        Integer off = ReadInt(code, p + 1);
        if (off == 0) Fail(1002);
        return p + off;
    };
    // Pushes a frame: its operands, then the header word on top.
    auto push = [&](std::uint32_t hdr, auto... ops) KVX_ALWAYS_INLINE {
        constexpr size_t n = sizeof...(ops) + 1;
        if (sp + n > m.stack.size) {
            m.stack.Grow(sp + n);
            st = m.stack.words;
        }
        ((st[sp++] = std::uint32_t(ops)), ...);
        st[sp++] = hdr;
    };
    // An alternative that begins with a literal not at the input is skipped
    // without a try; gives the first BRANCH from b on worth trying, or -1.
    auto viableBranch = [&](Integer b, Integer at) KVX_ALWAYS_INLINE -> Integer {
        for (;;) {
            Word first = code[b + 3];
            if (first != OP_EXACTLY || (at < end && s[at] == code[b + 6]) || code[b + 6] == 0) return b;
            Integer off = ReadInt(code, b + 1);
            if (off == 0 || code[b + off] != OP_BRANCH) return -1;
            b += off;
        }
    };
    // Leaves a choice of the alternatives after BRANCH b, unless none of
    // them can begin at the input, which the frame would only find out later.
    auto pushNextBranch = [&](Integer b, Integer at) KVX_ALWAYS_INLINE {
        Integer nb = ReadInt(code, b + 1);
        if (nb == 0 || code[b + nb] != OP_BRANCH) return;
        Integer v = viableBranch(b + nb, at);
        if (v >= 0) push(header(M::kBranch), v, at);
    };

    // Whether the single-character operand at p matches c (c is not past the end).
    auto classMatch = [&](Integer p, Char c) -> bool {
        Word op = code[p];
        switch (op) {
        case OP_ANYOF:
        case OP_ANYBUT: {
            bool in;
            Integer ci = fClassIndex[size_t(p)];
            if (ci >= 0) {
                in = TestBit(fClassBits[size_t(ci)], c);
            } else {
                in = false;
                for (Integer q = p + 3; code[q] != 0; ++q)
                    if (code[q] == c) {
                        in = true;
                        break;
                    }
            }
            return op == OP_ANYOF ? in : !in;
        }
        case OP_ANYOFCI:
        case OP_ANYBUTCI: {
            bool in = false;
            Integer ci = fClassIndex[size_t(p)];
            if (defInv && ci >= 0) {
                in = TestBit(fClassBits[size_t(ci)], c);
            } else {
                Char ic = inv(c);
                for (Integer q = p + 3; code[q] != 0; ++q)
                    if (code[q] == c || code[q] == ic) {
                        in = true;
                        break;
                    }
            }
            return op == OP_ANYOFCI ? in : !in;
        }
        case OP_ANYDIGIT: return c >= u'0' && c <= u'9';
        case OP_NOTDIGIT: return !(c >= u'0' && c <= u'9');
        case OP_ANYLETTER: return isWord(c);
        case OP_NOTLETTER: return !isWord(c);
        case OP_ANYSPACE: return isSpace(c);
        case OP_NOTSPACE: return !isSpace(c);
        default: return false;
        }
    };

    // How many characters from `at` in a row the single-character operand at
    // p matches, at most limit.
    auto scanRun = [&](Integer p, Integer at, Integer limit) -> Integer {
        Integer n = 0;
        switch (code[p]) {
        case OP_ANY:
            return limit;
        case OP_EXACTLY: {
            Char ch = code[p + 3];
            while (n < limit && s[at + n] == ch) ++n;
            return n;
        }
        case OP_EXACTLYCI: {
            Char ch = code[p + 3];
            Char ich = inv(ch);
            while (n < limit && (s[at + n] == ch || s[at + n] == ich)) ++n;
            return n;
        }
        case OP_ANYDIGIT:
            while (n < limit && s[at + n] >= u'0' && s[at + n] <= u'9') ++n;
            return n;
        case OP_ANYLETTER:
            while (n < limit && isWord(s[at + n])) ++n;
            return n;
        case OP_ANYSPACE:
            while (n < limit && isSpace(s[at + n])) ++n;
            return n;
        case OP_ANYOF: case OP_ANYBUT: case OP_ANYOFCI: case OP_ANYBUTCI:
        case OP_NOTDIGIT: case OP_NOTLETTER: case OP_NOTSPACE:
            while (n < limit && classMatch(p, s[at + n])) ++n;
            return n;
        default:
            Fail(1000);
        }
    };

    // Counts how often the simple operand at p of repeat node rp matches in a
    // row from `at`; unit gets the characters one match takes.
    auto regRepeat = [&](M::Repeat* r, Integer p, Integer max, Integer at, Integer& unit) -> Integer {
        unit = 1;
        const Integer limit = std::min(max, end - at);
        Word op = code[p];
        if (op == OP_BSUBEXP || op == OP_BSUBEXPCI) {
            Integer no = code[p + 3];
            if (no >= NSUBEXP || startp[no] < 0 || endp[no] < startp[no]) return 0;
            Integer clen = endp[no] - startp[no];
            if (clen == 0) {
                // Copies of an empty text take no room: any count is as good
                // as the least one.
                unit = 0;
                return 0;
            }
            unit = clen;
            bool ci = op == OP_BSUBEXPCI;
            Integer q = at;
            Integer n = 0;
            while (n < max && end - q >= clen) {
                Integer i = 0;
                for (; i < clen; ++i) {
                    Char cap = s[startp[no] + i];
                    Char c = s[q + i];
                    if (!(cap == c || (ci && inv(cap) == c))) break;
                }
                m.steps += i + 1;
                if (i < clen) break;
                q += clen;
                ++n;
            }
            return n;
        }
        if (op == OP_ANY) return limit;
        Integer n = 0;
        const bool inRun = r && r->runFrom >= 0 && at >= r->runFrom && at <= r->runEnd;
        if (inRun) {
            n = r->runEnd - at;
            if (n >= limit) return limit;
            if (r->runStops) return n;
        }
        Integer more = scanRun(p, at + n, limit - n);
        m.steps += more + 1;
        n += more;
        if (r && n >= M::kWorthRemembering) {
            if (!inRun) r->runFrom = at;
            r->runEnd = at + n;
            r->runStops = n < limit || at + n == end;
        }
        return n;
    };

    Integer pc = 1;
    Integer in = pos;

    // Pops the stack up to the next choice and sets pc/in from it; false when
    // no choice is left.
    auto backtrack = [&]() KVX_ALWAYS_INLINE -> bool {
        m.peakStack = std::max(m.peakStack, sp);
        while (sp > 0) {
            const std::uint32_t hdr = st[--sp];
            const Integer small = Integer(hdr >> 8);
            switch (M::Kind(hdr & 0xFF)) {
            case M::kUndoStart: startp[small] = word(st[--sp]); break;
            case M::kUndoEnd: endp[small] = word(st[--sp]); break;
            case M::kUndoLoopCount: LoopStack[small] = word(st[--sp]); break;
            case M::kUndoLoopIdx: LoopStackIdx = small; break;
            case M::kUndoIterStart: m.iterStart[small] = word(st[--sp]); break;
            case M::kUndoArrival: {
                Integer old = word(st[sp - 1]);
                Integer node = word(st[sp - 2]);
                sp -= 2;
                m.arrival[size_t(node)] = old;
                break;
            }
            case M::kBranch: {
                in = word(st[sp - 1]);
                Integer b = word(st[sp - 2]);
                sp -= 2;
                // The frame holds a BRANCH already known to be worth a try.
                pushNextBranch(b, in);
                pc = b + 3;
                return true;
            }
            case M::kRepGreedy: {
                Integer unit = word(st[sp - 1]);
                Integer top = word(st[sp - 2]);
                Integer n = word(st[sp - 3]);
                Integer start = word(st[sp - 4]);
                Integer rp = word(st[sp - 5]);
                sp -= 5;
                Integer min = M::RepeatMin(code, rp);
                M::Repeat* fr = m.FailRecord(rp, unit);
                n = m.SeekDown(code, s, rp, fr, start, n - 1, min, unit);
                if (n < min) {
                    M::NoteFailed(fr, start, min, top);
                    break;
                }
                push(hdr, rp, start, n, top, unit);
                in = start + n * unit;
                pc = nextOf(rp);
                return true;
            }
            case M::kRepLazy: {
                Integer unit = word(st[sp - 1]);
                Integer n = word(st[sp - 2]);
                Integer k = word(st[sp - 3]);
                Integer start = word(st[sp - 4]);
                Integer rp = word(st[sp - 5]);
                sp -= 5;
                M::Repeat* fr = m.FailRecord(rp, unit);
                k = m.SeekUp(code, s, rp, fr, start, k + 1, n, unit);
                if (k > n) {
                    M::NoteFailed(fr, start, M::RepeatMin(code, rp), n);
                    break;
                }
                push(hdr, rp, start, k, n, unit);
                in = start + k * unit;
                pc = nextOf(rp);
                return true;
            }
            case M::kLoopExit: {
                in = word(st[sp - 1]);
                Integer node = word(st[sp - 2]);
                sp -= 2;
                push(header(M::kUndoLoopIdx, LoopStackIdx));
                LoopStackIdx = small - 1;
                pc = nextOf(node);
                return true;
            }
            case M::kLoopBody: {
                in = word(st[sp - 1]);
                Integer node = word(st[sp - 2]);
                sp -= 2;
                Integer lv = small - 1;
                push(header(M::kUndoLoopCount, lv), LoopStack[lv]);
                push(header(M::kUndoIterStart, lv), m.iterStart[lv]);
                ++LoopStack[lv];
                m.iterStart[lv] = in;
                pc = node + ReadInt(code, node + 7);
                return true;
            }
            }
        }
        return false;
    };

    for (;;) {
        bool ok = true;
        Word op;
        // Every way back to a choice goes through the one call of backtrack
        // at the bottom, so that it is inlined and its helpers need no
        // closures of their own.
        if (m.memoOn && m.Seen(pc, in)) {
            ok = false;
            goto failed;
        }
        if (++m.steps > m.memoThreshold) {
            if (m.steps > m.stepLimit) Fail(1016);
            if (!m.memoOn && m.memoAllowed) {
                // No later state lies before this attempt's start, so the
                // table's rows begin there.
                m.memoOn = true;
                m.memoBase = pos;
            }
        }
        if (hasLoops && m.isLoopHead[size_t(pc)]) {
            push(header(M::kUndoArrival), pc, m.arrival[size_t(pc)]);
            m.arrival[size_t(pc)] = in;
        }
        op = code[pc];
        switch (op) {
        case OP_END:
            m.peakStack = std::max(m.peakStack, sp);
            startp[0] = pos;
            endp[0] = in;
            return true;
        case OP_BOL:
            ok = in == fInputStart;
            if (ok) pc = nextOf(pc);
            break;
        case OP_EOL:
            ok = in >= end;
            if (ok) pc = nextOf(pc);
            break;
        case OP_BOLML: {
            Char c = in < end ? s[in] : Char(0);
            ok = in == fInputStart ||
                 (in - fInputStart >= 2 && s[in - 2] == fLinePairedSeparatorHead &&
                  s[in - 1] == fLinePairedSeparatorTail) ||
                 (in > fInputStart && isLineSep(s[in - 1]) &&
                  !(s[in - 1] == fLinePairedSeparatorHead && c == fLinePairedSeparatorTail));
            if (ok) pc = nextOf(pc);
            break;
        }
        case OP_EOLML: {
            if (in >= end) {
                ok = true;
            } else {
                Char c = s[in];
                Char n1 = s[in + 1];
                ok = (c == fLinePairedSeparatorHead && n1 == fLinePairedSeparatorTail) ||
                     (isLineSep(c) && !(in > fInputStart && s[in - 1] == fLinePairedSeparatorHead &&
                                        c == fLinePairedSeparatorTail));
            }
            if (ok) pc = nextOf(pc);
            break;
        }
        case OP_ANY:
            ok = in < end;
            if (ok) {
                ++in;
                pc = nextOf(pc);
            }
            break;
        case OP_ANYML: {
            ok = in < end;
            if (ok) {
                Char c = s[in];
                ok = !(c == fLinePairedSeparatorHead && s[in + 1] == fLinePairedSeparatorTail) && !isLineSep(c);
            }
            if (ok) {
                ++in;
                pc = nextOf(pc);
            }
            break;
        }
        case OP_ANYOF: case OP_ANYBUT: case OP_ANYOFCI: case OP_ANYBUTCI:
        case OP_ANYDIGIT: case OP_NOTDIGIT: case OP_ANYLETTER: case OP_NOTLETTER:
        case OP_ANYSPACE: case OP_NOTSPACE:
            ok = in < end && classMatch(pc, s[in]);
            if (ok) {
                ++in;
                pc = nextOf(pc);
            }
            break;
        case OP_EXACTLY: {
            Integer o = pc + 3;
            while (code[o] != 0) {
                if (in >= end || s[in] != code[o]) {
                    ok = false;
                    break;
                }
                ++in;
                ++o;
            }
            if (ok) pc = nextOf(pc);
            break;
        }
        case OP_EXACTLYCI: {
            Integer o = pc + 3;
            while (code[o] != 0) {
                if (in >= end || !(code[o] == s[in] || inv(Char(code[o])) == s[in])) {
                    ok = false;
                    break;
                }
                ++in;
                ++o;
            }
            if (ok) pc = nextOf(pc);
            break;
        }
        case OP_NOTHING:
        case OP_COMMENT:
            pc = nextOf(pc);
            break;
        case OP_BACK: {
            Integer target = nextOf(pc);
            ok = !(m.isLoopHead[size_t(target)] && m.arrival[size_t(target)] == in);
            if (ok) pc = target;
            break;
        }
        case OP_BOUND:
        case OP_NOTBOUND: {
            bool prev = in > fInputStart && isWord(s[in - 1]);
            bool cur = in < end && isWord(s[in]);
            ok = (prev != cur) == (op == OP_BOUND);
            if (ok) pc = nextOf(pc);
            break;
        }
        case OP_BSUBEXP:
        case OP_BSUBEXPCI: {
            Integer no = code[pc + 3];
            if (no >= NSUBEXP || startp[no] < 0 || endp[no] < startp[no]) {
                ok = false;
                break;
            }
            Integer clen = endp[no] - startp[no];
            if (end - in < clen) {
                ok = false;
                break;
            }
            bool ci = op == OP_BSUBEXPCI;
            for (Integer i = 0; i < clen && ok; ++i) {
                Char cap = s[startp[no] + i];
                Char c = s[in + i];
                ok = cap == c || (ci && inv(cap) == c);
            }
            if (ok) {
                in += clen;
                pc = nextOf(pc);
            }
            break;
        }
        case OP_BRANCH: {
            Integer nb = ReadInt(code, pc + 1);
            if (nb == 0 || code[pc + nb] != OP_BRANCH) {
                pc += 3;
                break;
            }
            Integer b = viableBranch(pc, in);
            ok = b >= 0;
            if (ok) {
                pushNextBranch(b, in);
                pc = b + 3;
            }
            break;
        }
        case OP_STAR: case OP_PLUS: case OP_BRACES:
        case OP_STARNG: case OP_PLUSNG: case OP_BRACESNG: {
            Integer opnd, max;
            const Integer min = M::RepeatMin(code, pc);
            if (op == OP_BRACES || op == OP_BRACESNG) {
                max = ReadInt(code, pc + 5);
                opnd = pc + 7;
            } else {
                max = kInfinite;
                opnd = pc + 3;
            }
            Integer unit = 1;
            const Integer start = in;
            M::Repeat* rec = m.Record(pc);
            Integer n = regRepeat(rec, opnd, max, in, unit);
            if (unit == 0) n = min;
            M::Repeat* fr = m.memoPossible && unit == 1 ? rec : nullptr;
            if (op == OP_STAR || op == OP_PLUS || op == OP_BRACES) {
                const Integer top = n;
                n = m.SeekDown(code, s, pc, fr, start, n, min, unit);
                ok = n >= min;
                if (ok) {
                    push(header(M::kRepGreedy), pc, start, n, top, unit);
                    in = start + n * unit;
                    pc = nextOf(pc);
                } else {
                    M::NoteFailed(fr, start, min, top);
                }
            } else {
                Integer k = m.SeekUp(code, s, pc, fr, start, min, n, unit);
                ok = k <= n;
                if (ok) {
                    push(header(M::kRepLazy), pc, start, k, n, unit);
                    in = start + k * unit;
                    pc = nextOf(pc);
                } else {
                    M::NoteFailed(fr, start, min, n);
                }
            }
            break;
        }
        case OP_LOOPENTRY: {
            if (LoopStackIdx + 1 > LoopStackMax) Fail(1014);
            push(header(M::kUndoLoopIdx, LoopStackIdx));
            Integer lv = LoopStackIdx;
            ++LoopStackIdx;
            push(header(M::kUndoLoopCount, lv), LoopStack[lv]);
            push(header(M::kUndoIterStart, lv), m.iterStart[lv]);
            LoopStack[lv] = 0;
            m.iterStart[lv] = -1;
            pc = nextOf(pc);
            break;
        }
        case OP_LOOP:
        case OP_LOOPNG: {
            if (LoopStackIdx <= 0) Fail(1015);
            Integer d = LoopStackIdx;
            Integer lv = d - 1;
            Integer min = ReadInt(code, pc + 3);
            Integer max = ReadInt(code, pc + 5);
            Integer body = pc + ReadInt(code, pc + 7);
            Integer cnt = LoopStack[lv];
            auto enterBody = [&] {
                push(header(M::kUndoLoopCount, lv), cnt);
                push(header(M::kUndoIterStart, lv), m.iterStart[lv]);
                LoopStack[lv] = cnt + 1;
                m.iterStart[lv] = in;
                pc = body;
            };
            auto leave = [&] {
                push(header(M::kUndoLoopIdx, LoopStackIdx));
                LoopStackIdx = d - 1;
                pc = nextOf(pc);
            };
            if (cnt > 0 && in == m.iterStart[lv]) {
                // The last iteration consumed nothing; more of them would
                // only repeat it, so the loop ends here.
                leave();
            } else if (cnt < min) {
                enterBody();
            } else if (op == OP_LOOP) {
                if (cnt < max) {
                    push(header(M::kLoopExit, d), pc, in);
                    enterBody();
                } else {
                    leave();
                }
            } else {
                if (cnt < max) push(header(M::kLoopBody, d), pc, in);
                leave();
            }
            break;
        }
        default:
            if (op > OP_OPEN && op < OP_OPEN + NSUBEXP) {
                Integer no = op - OP_OPEN;
                push(header(M::kUndoStart, no), startp[no]);
                startp[no] = in;
                pc = nextOf(pc);
            } else if (op > OP_CLOSE && op < OP_CLOSE + NSUBEXP) {
                Integer no = op - OP_CLOSE;
                push(header(M::kUndoEnd, no), endp[no]);
                endp[no] = in;
                pc = nextOf(pc);
            } else {
                Fail(1001);
            }
            break;
        }
    failed:
        if (!ok && !backtrack()) return false;
    }
}
// ---------------------------------------------------------------------------
// Search and operations

bool TRegExpr::ExecPrim(Integer offset)
{
    CheckCompiled();
    if (!fHasInput) Fail(1005);
    if (offset <= 0) Fail(1006);
    for (Integer i = 0; i < NSUBEXP; ++i) startp[i] = endp[i] = -1;
    const Integer len = fInputLen;
    const Integer from = offset - 1;
    PrepareSearch();
    // Nothing here may cost in proportion to the subject: a search that ends
    // near its offset must not pay for the text it never reaches.
    Matcher& m = *fMatcher;
    m.memoOn = false;
    m.memoAllowed = m.memoPossible;
    m.memoPages.clear();
    m.memoBase = from;
    m.memoBytes = 0;
    m.peakStack = 0;
    m.steps = 0;
    ++m.search;
    m.stepLimit = kStepLimitBase + kStepLimitPerChar * (Int64(len) + 1);
    m.memoThreshold = std::min(kMemoThreshold, m.stepLimit);
    if (offset > len + 1) return false;
    std::u16string_view subj(fInputString.data(), size_t(len));

    if (regmust >= 0 && subj.find(fMustText, size_t(from)) == std::u16string_view::npos) return false;

    fInputStart = 0;
    fInputEnd = len;
    LoopStackIdx = 0;

    if (reganch) return MatchAt(from);
    if (regstart && !fPrefix.empty()) {
        for (size_t p = subj.find(fPrefix, size_t(from)); p != std::u16string_view::npos;
             p = subj.find(fPrefix, p + 1))
            if (MatchAt(Integer(p))) return true;
        return false;
    }
    if (fFirstValid) {
        const Char* s = subj.data();
        for (Integer p = from; p < len; ++p)
            if (TestBit(fFirstBits, s[p]) && MatchAt(p)) return true;
        return false;
    }
    // Every position is tried, the end of the subject included, so that "$"
    // and expressions that can match empty find their match there.
    for (Integer p = from; p <= len; ++p)
        if (MatchAt(p)) return true;
    return false;
}

bool TRegExpr::Exec(const String& inputString)
{
    SetInputString(inputString);
    return ExecPrim(1);
}

bool TRegExpr::ExecPos(Integer offset) { return ExecPrim(offset); }

TRegExpr::TSearchStats TRegExpr::GetSearchStats() const
{
    TSearchStats r;
    if (fMatcher) {
        r.Steps = fMatcher->steps;
        r.PeakStackBytes = Int64(fMatcher->peakStack * sizeof(std::uint32_t));
        r.MemoBytes = fMatcher->memoBytes;
    }
    return r;
}

bool TRegExpr::ExecNext()
{
    if (startp[0] < 0 || endp[0] < 0) Fail(1007);
    Integer offset = endp[0] + 1;
    if (startp[0] == endp[0]) ++offset;
    return ExecPrim(offset);
}

String TRegExpr::GetInputString()
{
    if (!fHasInput) Fail(1008);
    return fInputString;
}

void TRegExpr::SetInputString(const String& value)
{
    for (Integer i = 0; i < NSUBEXP; ++i) startp[i] = endp[i] = -1;
    fInputString.assign(value);
    fInputLen = Integer(NulLength(fInputString));
    fHasInput = true;
}

Integer TRegExpr::GetMatchPos(Integer idx) const
{
    if (idx < 0 || idx >= NSUBEXP || !fHasInput || startp[idx] < 0 || endp[idx] < 0) return -1;
    return startp[idx] + 1;
}

Integer TRegExpr::GetMatchLen(Integer idx) const
{
    if (idx < 0 || idx >= NSUBEXP || !fHasInput || startp[idx] < 0 || endp[idx] < 0) return -1;
    return endp[idx] - startp[idx];
}

String TRegExpr::GetMatch(Integer idx) const
{
    if (idx < 0 || idx >= NSUBEXP || !fHasInput || startp[idx] < 0 || endp[idx] < startp[idx]) return String();
    return fInputString.substr(size_t(startp[idx]), size_t(endp[idx] - startp[idx]));
}

Integer TRegExpr::GetSubExprMatchCount() const
{
    if (!fHasInput) return -1;
    for (Integer i = NSUBEXP - 1; i > 0; --i)
        if (startp[i] >= 0 && endp[i] >= 0) return i;
    return 0;
}

String TRegExpr::Substitute(const String& templ)
{
    CheckCompiled();
    if (!fHasInput) Fail(1005);
    const size_t len = NulLength(templ);
    String result;
    if (len == 0) return result;
    result.reserve(len);
    size_t i = 0;
    while (i < len) {
        Char c = templ[i];
        if (c == u'$') {
            size_t j = i + 1;
            bool brace = j < len && templ[j] == u'{';
            if (brace) ++j;
            Integer no = -1;
            bool valid = false;
            if (j < len && templ[j] == u'&') {
                no = 0;
                ++j;
                valid = true;
            } else if (j < len && templ[j] >= u'0' && templ[j] <= u'9') {
                Integer v = 0;
                while (j < len && templ[j] >= u'0' && templ[j] <= u'9') {
                    if (v < 1000000) v = v * 10 + (templ[j] - u'0');
                    ++j;
                }
                no = v;
                valid = true;
            }
            if (valid && brace) {
                if (j < len && templ[j] == u'}')
                    ++j;
                else
                    valid = false;
            }
            if (!valid) {
                result.push_back(c);
                ++i;
                continue;
            }
            if (no < NSUBEXP) result += GetMatch(no);
            i = j;
        } else if (c == u'\\' && i + 1 < len) {
            result.push_back(templ[i + 1]);
            i += 2;
        } else {
            result.push_back(c);
            ++i;
        }
    }
    return result;
}

void TRegExpr::Split(const String& inputStr, TStrings* pieces)
{
    const String subject = inputStr.substr(0, NulLength(inputStr));
    size_t pos = 0;
    if (Exec(subject)) {
        do {
            size_t mstart = size_t(startp[0]);
            pieces->Add(subject.substr(pos, mstart - pos));
            pos = size_t(endp[0]);
        } while (ExecNext());
    }
    pieces->Add(subject.substr(std::min(pos, subject.size())));
}

String TRegExpr::Replace(const String& inputStr, const String& replaceStr, bool useSubstitution)
{
    const String subject = inputStr.substr(0, NulLength(inputStr));
    String result;
    size_t pos = 0;
    if (Exec(subject)) {
        do {
            size_t mstart = size_t(startp[0]);
            result.append(subject, pos, mstart - pos);
            result += useSubstitution ? Substitute(replaceStr) : replaceStr;
            pos = size_t(endp[0]);
        } while (ExecNext());
    }
    result.append(subject, std::min(pos, subject.size()), String::npos);
    return result;
}

String TRegExpr::CharListText(Integer at) const
{
    String r;
    for (Integer i = at; programm[size_t(i)] != 0; ++i) r.push_back(Char(programm[size_t(i)]));
    return r;
}

String TRegExpr::Dump()
{
    CheckCompiled();
    static const char* const names[] = {
        "END", "BOL", "EOL", "ANY", "ANYOF", "ANYBUT", "BRANCH", "BACK", "EXACTLY", "NOTHING",
        "STAR", "PLUS", "ANYDIGIT", "NOTDIGIT", "ANYLETTER", "NOTLETTER", "ANYSPACE", "NOTSPACE",
        "BRACES", "COMMENT", "EXACTLY/CI", "ANYOF/CI", "ANYBUT/CI", "LOOPENTRY", "LOOP", nullptr,
        nullptr, nullptr, "BSUBEXP", "BSUBEXP/CI", "STARNG", "PLUSNG", "BRACESNG", "LOOPNG", "BOLML",
        "EOLML", "ANYML", "BOUND", "NOTBOUND"};
    auto ascii = [](const char* t) { return String(t, t + std::strlen(t)); };
    String result;
    const Word* code = programm.data();
    Integer s = 1;
    for (;;) {
        Word op = code[s];
        String name;
        if (op < sizeof(names) / sizeof(names[0]) && names[op])
            name = ascii(names[op]);
        else if (op > OP_OPEN && op < OP_OPEN + NSUBEXP)
            name = u"OPEN[" + RegExprIntText(op - OP_OPEN) + u"]";
        else if (op > OP_CLOSE && op < OP_CLOSE + NSUBEXP)
            name = u"CLOSE[" + RegExprIntText(op - OP_CLOSE) + u"]";
        else
            Fail(1011);
        result += Pad2(s) + u":" + name;
        Integer off = ReadInt(code, s + 1);
        if (off == 0)
            result += u" (0)";
        else
            result += u" (" + RegExprIntText(s + off) + u") ";
        Integer node = s;
        s += 3;
        switch (op) {
        case OP_ANYOF: case OP_ANYBUT: case OP_ANYOFCI: case OP_ANYBUTCI:
        case OP_EXACTLY: case OP_EXACTLYCI:
            result += CharListText(s);
            while (code[s] != 0) ++s;
            ++s;
            break;
        case OP_BSUBEXP:
        case OP_BSUBEXPCI:
            result += u" \\" + RegExprIntText(code[s]);
            ++s;
            break;
        case OP_BRACES:
        case OP_BRACESNG:
            result += u"{" + RegExprIntText(ReadInt(code, s)) + u"," + RegExprIntText(ReadInt(code, s + 2)) + u"}";
            s += 4;
            break;
        case OP_LOOP:
        case OP_LOOPNG:
            result += u" -> (" + RegExprIntText(node + ReadInt(code, s + 4)) + u") {" + RegExprIntText(ReadInt(code, s)) + u"," +
                      RegExprIntText(ReadInt(code, s + 2)) + u"}";
            s += 6;
            break;
        default:
            break;
        }
        result += u"\r\n";
        if (op == OP_END) break;
    }
    if (regstart) result += String(u"start ") + Char(regstart);
    if (reganch) result += u"anchored ";
    if (regmust >= 0) result += u"must have " + fMustText;
    result += u"\r\n";
    return result;
}
