#include "engines/RegExpr.h"

#include "rtl/CharClass.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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

String IntToStr(Integer v)
{
    std::string s = std::to_string(v);
    return String(s.begin(), s.end());
}

String Pad2(Integer v)
{
    String s = IntToStr(v);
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
    if (errorId < 1000) msg += u" (pos " + IntToStr(pos) + u")";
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
    enum Kind : Integer {
        kUndoStart,
        kUndoEnd,
        kUndoLoopCount,
        kUndoLoopIdx,
        kUndoIterStart,
        kUndoArrival,
        kBranch,       // a: BRANCH node to try next, b: input
        kRepGreedy,    // a: rest, b: start, c: n, d: min, e: lookahead, f: unit
        kRepLazy,      // a: rest, b: start, c: k, d: n, e: lookahead, f: unit
        kLoopExit,     // a: loop node, b: input, c: depth
        kLoopBody,     // a: loop node, b: input, c: depth
    };
    struct Frame {
        Integer kind, a, b, c, d, e, f;
    };
    std::vector<Frame> stack;
    // Input position at the latest arrival at each loop head of a BRANCH/BACK
    // loop on the current path; an iteration that comes back to the head
    // without consuming anything is refused, so such loops always end.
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
    // switched on only once a search has run many steps.
    bool memoPossible = false;   // for the program
    bool memoAllowed = false;    // for the current search
    bool memoOn = false;
    Integer nodeCount = 0;
    std::vector<Integer> nodeId;     // per program unit, -1 when no node starts there
    std::vector<std::uint64_t> memo;
    Int64 steps = 0;
    Int64 memoThreshold = 0;
    // Steps one search may take before it gives up with error 1016, so that
    // an exponential search (back-references, nested counted loops) ends.
    Int64 stepLimit = 0;
};

namespace {
inline Integer ReadInt(const Word* code, Integer at)
{
    return Integer(std::uint32_t(code[at]) | (std::uint32_t(code[at + 1]) << 16));
}
} // namespace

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
    m.isLoopHead.assign(programm.size(), 0);
    m.arrival.assign(programm.size(), -1);
    m.loopHeads.clear();
    for (Integer p = 1; p < Integer(programm.size());) {
        Word op = programm[p];
        if (op == OP_BACK) {
            Integer target = p + ReadInt(programm.data(), p + 1);
            if (target > 0 && target < Integer(programm.size()) && !m.isLoopHead[size_t(target)]) {
                m.isLoopHead[size_t(target)] = 1;
                m.loopHeads.push_back(target);
            }
        }
        if (op == OP_END) break;
        p += NodeSize(programm, p);
    }
    m.nodeId.assign(programm.size(), -1);
    m.nodeCount = 0;
    m.memoPossible = true;
    std::vector<Integer> backs;
    for (Integer p = 1; p < Integer(programm.size());) {
        Word op = programm[p];
        m.nodeId[size_t(p)] = m.nodeCount++;
        if (op == OP_BSUBEXP || op == OP_BSUBEXPCI || op == OP_LOOPENTRY || op == OP_LOOP || op == OP_LOOPNG)
            m.memoPossible = false;
        if (op == OP_BACK) backs.push_back(p);
        if (op == OP_END) break;
        p += NodeSize(programm, p);
    }
    // A loop whose body can come back to its head without consuming anything
    // depends on where the iteration began, which the state does not hold.
    // The walks share a budget; past it the program is treated as having
    // such a loop, which only does without the shortcut.
    std::vector<Integer> seen(programm.size(), -1);
    Integer budget = 1 << 20;
    for (size_t bi = 0; bi < backs.size() && m.memoPossible; ++bi) {
        Integer b = backs[bi];
        Integer head = b + ReadInt(programm.data(), b + 1);
        std::vector<Integer> todo{head};
        while (!todo.empty() && m.memoPossible) {
            Integer p = todo.back();
            todo.pop_back();
            if (p <= 0 || p >= Integer(programm.size()) || seen[size_t(p)] == Integer(bi)) continue;
            if (--budget < 0) {
                m.memoPossible = false;
                break;
            }
            seen[size_t(p)] = Integer(bi);
            if (p == b) {
                m.memoPossible = false;
                break;
            }
            Word op = programm[p];
            Integer off = ReadInt(programm.data(), p + 1);
            Integer nx = off == 0 ? -1 : p + off;
            switch (op) {
            case OP_BOL: case OP_EOL: case OP_BOLML: case OP_EOLML: case OP_BOUND: case OP_NOTBOUND:
            case OP_NOTHING: case OP_COMMENT: case OP_BACK:
                todo.push_back(nx);
                break;
            case OP_EXACTLY: case OP_EXACTLYCI:
                if (programm[p + 3] == 0) todo.push_back(nx);
                break;
            case OP_BRANCH:
                todo.push_back(p + 3);
                if (nx > 0 && programm[nx] == OP_BRANCH) todo.push_back(nx);
                break;
            case OP_STAR: case OP_STARNG:
                todo.push_back(nx);
                break;
            case OP_BRACES: case OP_BRACESNG:
                if (ReadInt(programm.data(), p + 3) == 0) todo.push_back(nx);
                break;
            default:
                if (op > OP_OPEN && op < OP_CLOSE + NSUBEXP && op != OP_CLOSE) todo.push_back(nx);
                break;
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
    for (Integer i = 0; i < NSUBEXP; ++i) startp[i] = endp[i] = -1;
    for (Integer h : m.loopHeads) m.arrival[size_t(h)] = -1;
    auto& st = m.stack;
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
    auto push = [&](Integer kind, Integer a, Integer b, Integer c = 0, Integer d = 0, Integer e = 0,
                    Integer f = 0) KVX_ALWAYS_INLINE {
        if (sp == st.size()) st.resize(st.size() * 2 + 64);
        st[sp++] = M::Frame{kind, a, b, c, d, e, f};
    };
    // An alternative that begins with a literal not at the input is skipped
    // without a try; gives the first BRANCH from b on worth trying, or -1.
    auto viableBranch = [&](Integer b, Integer at) -> Integer {
        for (;;) {
            Word first = code[b + 3];
            if (first != OP_EXACTLY || (at < end && s[at] == code[b + 6]) || code[b + 6] == 0) return b;
            Integer off = ReadInt(code, b + 1);
            if (off == 0 || code[b + off] != OP_BRANCH) return -1;
            b += off;
        }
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

    // Counts how often the simple operand at p matches in a row from `at`.
    auto regRepeat = [&](Integer p, Integer max, Integer at, Integer& unit) -> Integer {
        unit = 1;
        Integer left = end - at;
        Integer limit = std::min(max, left);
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
        case OP_BSUBEXP:
        case OP_BSUBEXPCI: {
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
            bool ci = code[p] == OP_BSUBEXPCI;
            Integer q = at;
            while (n < max && end - q >= clen) {
                Integer i = 0;
                for (; i < clen; ++i) {
                    Char cap = s[startp[no] + i];
                    Char c = s[q + i];
                    if (!(cap == c || (ci && inv(cap) == c))) break;
                }
                if (i < clen) break;
                q += clen;
                ++n;
            }
            return n;
        }
        default:
            Fail(1000);
        }
    };

    Integer pc = 1;
    Integer in = pos;

    // Pops the stack up to the next choice and sets pc/in from it; false when
    // no choice is left.
    auto backtrack = [&]() -> bool {
        while (sp > 0) {
            M::Frame f = st[--sp];
            switch (f.kind) {
            case M::kUndoStart: startp[f.a] = f.b; break;
            case M::kUndoEnd: endp[f.a] = f.b; break;
            case M::kUndoLoopCount: LoopStack[f.a] = f.b; break;
            case M::kUndoLoopIdx: LoopStackIdx = f.a; break;
            case M::kUndoIterStart: m.iterStart[f.a] = f.b; break;
            case M::kUndoArrival: m.arrival[size_t(f.a)] = f.b; break;
            case M::kBranch: {
                in = f.b;
                Integer b = viableBranch(f.a, in);
                if (b < 0) break;
                Integer nb = ReadInt(code, b + 1);
                if (nb != 0 && code[b + nb] == OP_BRANCH) push(M::kBranch, b + nb, in);
                pc = b + 3;
                return true;
            }
            case M::kRepGreedy: {
                Integer n = f.c - 1;
                Char la = Char(f.e);
                for (; n >= f.d; --n) {
                    Integer at = f.b + n * f.f;
                    if (!la || s[at] == la) break;
                }
                if (n < f.d) break;
                push(M::kRepGreedy, f.a, f.b, n, f.d, f.e, f.f);
                in = f.b + n * f.f;
                pc = f.a;
                return true;
            }
            case M::kRepLazy: {
                Integer k = f.c + 1;
                Char la = Char(f.e);
                for (; k <= f.d; ++k) {
                    Integer at = f.b + k * f.f;
                    if (!la || s[at] == la) break;
                }
                if (k > f.d) break;
                push(M::kRepLazy, f.a, f.b, k, f.d, f.e, f.f);
                in = f.b + k * f.f;
                pc = f.a;
                return true;
            }
            case M::kLoopExit:
                in = f.b;
                push(M::kUndoLoopIdx, LoopStackIdx, 0);
                LoopStackIdx = f.c - 1;
                pc = nextOf(f.a);
                return true;
            case M::kLoopBody: {
                in = f.b;
                Integer lv = f.c - 1;
                push(M::kUndoLoopCount, lv, LoopStack[lv]);
                push(M::kUndoIterStart, lv, m.iterStart[lv]);
                ++LoopStack[lv];
                m.iterStart[lv] = in;
                pc = f.a + ReadInt(code, f.a + 7);
                return true;
            }
            }
        }
        return false;
    };

    const Int64 stride = Int64(end) + 1;
    for (;;) {
        if (m.memoOn) {
            Int64 bit = Int64(m.nodeId[size_t(pc)]) * stride + in;
            std::uint64_t& word = m.memo[size_t(bit >> 6)];
            std::uint64_t mask = std::uint64_t(1) << (bit & 63);
            if (word & mask) {
                if (!backtrack()) return false;
                continue;
            }
            word |= mask;
        }
        if (++m.steps > m.memoThreshold) {
            if (m.steps > m.stepLimit) Fail(1016);
            if (!m.memoOn && m.memoAllowed) {
                Int64 bits = Int64(m.nodeCount) * stride;
                if (bits <= (Int64(1) << 28)) {
                    m.memo.assign(size_t((bits + 63) >> 6), 0);
                    m.memoOn = true;
                } else {
                    m.memoAllowed = false;  // too big for this subject
                }
            }
        }
        if (hasLoops && m.isLoopHead[size_t(pc)]) {
            push(M::kUndoArrival, pc, m.arrival[size_t(pc)]);
            m.arrival[size_t(pc)] = in;
        }
        Word op = code[pc];
        bool ok = true;
        switch (op) {
        case OP_END:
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
                nb = ReadInt(code, b + 1);
                if (nb != 0 && code[b + nb] == OP_BRANCH) push(M::kBranch, b + nb, in);
                pc = b + 3;
            }
            break;
        }
        case OP_STAR: case OP_PLUS: case OP_BRACES:
        case OP_STARNG: case OP_PLUSNG: case OP_BRACESNG: {
            Integer opnd, min, max;
            if (op == OP_BRACES || op == OP_BRACESNG) {
                min = ReadInt(code, pc + 3);
                max = ReadInt(code, pc + 5);
                opnd = pc + 7;
            } else {
                min = (op == OP_STAR || op == OP_STARNG) ? 0 : 1;
                max = kInfinite;
                opnd = pc + 3;
            }
            Integer rest = nextOf(pc);
            Char la = code[rest] == OP_EXACTLY ? Char(code[rest + 3]) : Char(0);
            Integer unit = 1;
            Integer start = in;
            Integer n = regRepeat(opnd, max, in, unit);
            if (unit == 0) n = min;
            if (op == OP_STAR || op == OP_PLUS || op == OP_BRACES) {
                for (; n >= min; --n) {
                    Integer at = start + n * unit;
                    if (!la || s[at] == la) break;
                }
                ok = n >= min;
                if (ok) {
                    push(M::kRepGreedy, rest, start, n, min, la, unit);
                    in = start + n * unit;
                    pc = rest;
                }
            } else {
                Integer k = min;
                for (; k <= n; ++k) {
                    Integer at = start + k * unit;
                    if (!la || s[at] == la) break;
                }
                ok = k <= n;
                if (ok) {
                    push(M::kRepLazy, rest, start, k, n, la, unit);
                    in = start + k * unit;
                    pc = rest;
                }
            }
            break;
        }
        case OP_LOOPENTRY: {
            if (LoopStackIdx + 1 > LoopStackMax) Fail(1014);
            push(M::kUndoLoopIdx, LoopStackIdx, 0);
            Integer lv = LoopStackIdx;
            ++LoopStackIdx;
            push(M::kUndoLoopCount, lv, LoopStack[lv]);
            push(M::kUndoIterStart, lv, m.iterStart[lv]);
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
                push(M::kUndoLoopCount, lv, cnt);
                push(M::kUndoIterStart, lv, m.iterStart[lv]);
                LoopStack[lv] = cnt + 1;
                m.iterStart[lv] = in;
                pc = body;
            };
            auto leave = [&] {
                push(M::kUndoLoopIdx, LoopStackIdx, 0);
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
                    push(M::kLoopExit, pc, in, d);
                    enterBody();
                } else {
                    leave();
                }
            } else {
                if (cnt < max) push(M::kLoopBody, pc, in, d);
                leave();
            }
            break;
        }
        default:
            if (op > OP_OPEN && op < OP_OPEN + NSUBEXP) {
                Integer no = op - OP_OPEN;
                push(M::kUndoStart, no, startp[no]);
                startp[no] = in;
                pc = nextOf(pc);
            } else if (op > OP_CLOSE && op < OP_CLOSE + NSUBEXP) {
                Integer no = op - OP_CLOSE;
                push(M::kUndoEnd, no, endp[no]);
                endp[no] = in;
                pc = nextOf(pc);
            } else {
                Fail(1001);
            }
            break;
        }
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
    if (offset > len + 1) return false;
    const Integer from = offset - 1;
    std::u16string_view subj(fInputString.data(), size_t(len));

    if (regmust >= 0 && subj.find(fMustText, size_t(from)) == std::u16string_view::npos) return false;

    fInputStart = 0;
    fInputEnd = len;
    LoopStackIdx = 0;
    PrepareSearch();
    {
        Matcher& m = *fMatcher;
        m.memoOn = false;
        m.memoAllowed = m.memoPossible;
        m.steps = 0;
        // Clearing the table must cost little next to the steps already run.
        m.memoThreshold = 20000 + Int64(m.nodeCount) * (len + 1) / 16;
        m.stepLimit = kStepLimitBase + kStepLimitPerChar * (Int64(len) + 1);
        m.memoThreshold = std::min(m.memoThreshold, m.stepLimit);
    }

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
            name = u"OPEN[" + IntToStr(op - OP_OPEN) + u"]";
        else if (op > OP_CLOSE && op < OP_CLOSE + NSUBEXP)
            name = u"CLOSE[" + IntToStr(op - OP_CLOSE) + u"]";
        else
            Fail(1011);
        result += Pad2(s) + u":" + name;
        Integer off = ReadInt(code, s + 1);
        if (off == 0)
            result += u" (0)";
        else
            result += u" (" + IntToStr(s + off) + u") ";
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
            result += u" \\" + IntToStr(code[s]);
            ++s;
            break;
        case OP_BRACES:
        case OP_BRACESNG:
            result += u"{" + IntToStr(ReadInt(code, s)) + u"," + IntToStr(ReadInt(code, s + 2)) + u"}";
            s += 4;
            break;
        case OP_LOOP:
        case OP_LOOPNG:
            result += u" -> (" + IntToStr(node + ReadInt(code, s + 4)) + u") {" + IntToStr(ReadInt(code, s)) + u"," +
                      IntToStr(ReadInt(code, s + 2)) + u"}";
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
