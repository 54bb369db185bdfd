// Expression engine: tokenizer, tree builder, evaluator, function library and
// user-defined functions. See SMIPars.h for the stages and their contracts.
#include "engines/SMIPars.h"

#include "rtl/CharClass.h"
#include "rtl/DateUtils.h"
#include "rtl/Format.h"
#include "rtl/FormatSettings.h"
#include "rtl/StrUtils.h"

#include <array>
#include <cassert>
#include <cmath>
#include <mutex>
#include <random>

namespace {

const Char* const kIllegalChar = u"Parse error: illegal character \"%s\" at position %d.";
const Char* const kSyntaxFault = u"Compile error: syntax fault.";
const Char* const kParenMismatch = u"Compile error: parenthesis mismatch.";
const Char* const kFunctionParse = u"Function parse error.";
const Char* const kTreeFault = u"Calculate error: syntax tree fault.";
const Char* const kTooDeep = u"Compile error: expression nested too deeply.";
const Char* const kCallsTooDeep = u"Calculate error: calls nested too deeply.";
const Char* const kArgCount = u"Calculate error: wrong number of arguments for \"%s\".";
const Char* const kTextTooLong = u"Calculate error: text too long.";
const Char* const kFunctionInvalid = u"Function \"%s\" is not valid.";
const Char* const kHeaderInvalid = u"Function header \"%s\" is not valid.";
const Char* const kDelimiterExpected = u"Function parse error: delimitor \"%s\" expected between arguments.";

// Longest text a function or a concatenation may produce. A formula that
// asks for more (PADL(x,999999999), a chain of replacements) is refused
// rather than allowed to take the process's memory.
constexpr size_t kMaxTextLength = size_t(1) << 24;

void CheckTextLength(size_t length)
{
    if (length > kMaxTextLength) throw ESMIParseException(kTextTooLong);
}

// ---- Operators ---------------------------------------------------------------

// The operator table in its historical order, with each operator's place in
// the precedence order, from 2 (tightest: "^") to 9 (loosest: OR). Level 1 is
// parentheses and calls. An operator with a prefix level may stand before its
// operand; one with a binary level between two operands.
struct TOperatorInfo {
    const Char* Text;
    Integer OperandCount;
    Integer BinaryLevel;  // 0: never binary
    Integer PrefixLevel;  // 0: never prefix
    bool RightToLeft;
};

constexpr std::array<TOperatorInfo, 16> kOperators{{
    {u"+", 2, 5, 0, false},
    {u"-", 2, 5, 3, false},
    {u"*", 2, 4, 0, false},
    {u"/", 2, 4, 0, false},
    {u"^", 2, 2, 0, true},
    {u"!", 1, 0, 3, false},
    {u"=", 2, 6, 0, false},
    {u"<", 2, 6, 0, false},
    {u">", 2, 6, 0, false},
    {u"<=", 2, 6, 0, false},
    {u">=", 2, 6, 0, false},
    {u"<>", 2, 6, 0, false},
    {u"!=", 2, 6, 0, false},
    {u"AND", 2, 8, 0, false},
    {u"OR", 2, 9, 0, false},
    {u"NOT", 1, 0, 7, false},
}};

// Keywords match without regard to the case of ASCII letters.
const TOperatorInfo* FindOperator(StringView text)
{
    for (const TOperatorInfo& op : kOperators)
        if (SameText(text, op.Text)) return &op;
    return nullptr;
}

bool IsWordOperator(StringView text)
{
    return SameText(text, u"AND") || SameText(text, u"OR") || SameText(text, u"NOT");
}

// ---- Tokenizer ---------------------------------------------------------------

bool IsOpeningQuote(Char c) { return c == u'"' || c == u'\'' || c == u'['; }
bool IsClosingQuote(Char c) { return c == u'"' || c == u'\'' || c == u']'; }

TTokenType Classify(Char c)
{
    switch (c) {
    case u'(': case u')': return ttParenthesis;
    case u',': return ttParamDelimitor;
    case u'+': case u'-': case u'*': case u'/': case u'^': case u'!': case u'=': case u'<': case u'>':
        return ttOperation;
    case 0: return ttNone;
    default: break;
    }
    if ((c >= u'0' && c <= u'9') || c == u'.' || c == FormatSettings().DecimalSeparator) return ttNumeric;
    return ttString;
}

bool IsWordChar(Char c)
{
    TTokenType t = Classify(c);
    return c != u' ' && (t == ttString || t == ttNumeric);
}

bool IsParen(const TExpToken* t, Char which)
{
    return t->GetTokenType() == ttParenthesis && t->GetText().size() == 1 && t->GetText()[0] == which;
}

// ---- Nesting bound -----------------------------------------------------------

// Build, Calculate and user-function calls recurse; one counter per thread
// bounds all of them together, since a call evaluated deep in one tree
// builds and evaluates another below it.
thread_local Integer gNesting = 0;

class TNestingGuard {
public:
    explicit TNestingGuard(const Char* message)
    {
        if (gNesting >= TExpNode::MaxDepth) throw ESMIParseException(message);
        ++gNesting;
    }
    ~TNestingGuard() { --gNesting; }
    TNestingGuard(const TNestingGuard&) = delete;
    TNestingGuard& operator=(const TNestingGuard&) = delete;
};

// ---- Clock and random source -------------------------------------------------

TSMIParserClock& ClockSlot()
{
    static TSMIParserClock clock;
    return clock;
}

Integer RandomBelow(Integer n)
{
    static std::mutex lock;
    static std::mt19937 engine{std::random_device{}()};
    std::lock_guard<std::mutex> guard(lock);
    return std::uniform_int_distribution<Integer>(0, n - 1)(engine);
}

// ---- Value helpers -----------------------------------------------------------

String Text(const Variant& v) { return VarToStr(v); }

[[noreturn]] void RaiseInvalidOp() { throw EInvalidOp(u"Invalid floating point operation"); }
[[noreturn]] void RaiseOverflow() { throw EOverflow(u"Floating point overflow"); }
[[noreturn]] void RaiseZeroDivide() { throw EZeroDivide(u"Floating point division by zero"); }

// The floating-point unit's verdict on a result: NaN is an invalid
// operation, an infinity an overflow.
double Checked(double r)
{
    if (std::isnan(r)) RaiseInvalidOp();
    if (std::isinf(r)) RaiseOverflow();
    return r;
}

double Ln(double x)
{
    if (std::isnan(x) || x < 0) RaiseInvalidOp();
    if (x == 0) RaiseZeroDivide();
    return Checked(std::log(x));
}

double IntPower(double base, Int64 exponent)
{
    UInt64 n = exponent < 0 ? UInt64(-exponent) : UInt64(exponent);
    double result = 1, square = base;
    while (n != 0) {
        if (n & 1) result *= square;
        n >>= 1;
        if (n != 0) square *= square;
    }
    if (exponent < 0) {
        if (result == 0) RaiseZeroDivide();
        result = 1 / result;
    }
    return Checked(result);
}

double Power(double base, double exponent)
{
    if (exponent == 0) return 1;
    if (base == 0 && exponent > 0) return 0;
    if (std::isnan(exponent) || exponent != std::trunc(exponent) || std::fabs(exponent) > 2147483647.0)
        return Checked(std::exp(exponent * Ln(base)));
    return IntPower(base, Int64(exponent));
}

// A number in the form the numeric-operand rule accepts: sign, digits with
// one decimal point ("." or the locale's), optional exponent.
bool IsPlainNumber(StringView s, Char decimal)
{
    size_t i = 0, n = s.size();
    if (i < n && (s[i] == u'+' || s[i] == u'-')) ++i;
    size_t digits = 0;
    bool point = false;
    for (; i < n; ++i) {
        if (s[i] >= u'0' && s[i] <= u'9') ++digits;
        else if (!point && (s[i] == u'.' || s[i] == decimal)) point = true;
        else break;
    }
    if (digits == 0) return false;
    if (i < n && (s[i] == u'e' || s[i] == u'E')) {
        ++i;
        if (i < n && (s[i] == u'+' || s[i] == u'-')) ++i;
        size_t expDigits = 0;
        for (; i < n && s[i] >= u'0' && s[i] <= u'9'; ++i) ++expDigits;
        if (expDigits == 0) return false;
    }
    return i == n;
}

// The operand of "-", "*", "/", "^" and "!". Numbers and dates count as they
// are; texts are read after their thousands separators and currency symbol
// are taken out ("1,000" and "$5" are numbers), and anything that then is no
// number counts as 0, as do Null, an empty value and a Boolean.
Variant NumericOperand(const Variant& v)
{
    if (v.IsNull() || v.IsEmpty()) return Variant(0.0);
    TVarType vt = v.VarType();
    if (vt == varBoolean) return Variant(0.0);
    if (VarIsNumeric(v) || vt == varDate || VarIsSQLTimeStamp(v)) return v;
    const TFormatSettings& fs = FormatSettings();
    String s = Text(v);
    String cleaned;
    cleaned.reserve(s.size());
    for (Char c : s)
        if (c != u',' && c != fs.ThousandSeparator) cleaned.push_back(c);
    const String currency = fs.CurrencyString.empty() ? String(u"$") : fs.CurrencyString;
    size_t at = cleaned.find(currency);
    if (at != String::npos) cleaned.erase(at, currency.size());
    cleaned = Trim(cleaned);
    if (!IsPlainNumber(cleaned, fs.DecimalSeparator)) return Variant(0.0);
    for (Char& c : cleaned)
        if (c == fs.DecimalSeparator) c = u'.';
    static const TFormatSettings dot = TFormatSettings::Invariant();
    return Variant(StrToFloat(cleaned, dot));
}

double NumericValue(const Variant& v) { return NumericOperand(v).AsDouble(); }

Variant Factorial(const Variant& operand)
{
    double n = std::nearbyint(Checked(NumericValue(operand)));
    if (n <= 1) return Variant(n);
    if (n > 170) RaiseOverflow();  // 171! is beyond a double
    double r = 1;
    for (double k = 2; k <= n; ++k) r *= k;
    return Variant(r);
}

String Concatenate(const String& a, const String& b)
{
    CheckTextLength(a.size() + b.size());
    return a + b;
}

// ---- DATETIMEFROMSTRING ----------------------------------------------------

Char SeparatorArgument(const Variant& v)
{
    if (!VarIsStr(v)) return u' ';
    String s = Text(v);
    return s.empty() ? u' ' : s[0];
}

Integer MonthOf(const String& text)
{
    if (text.size() < 3) return StrToInt(text);
    static const Char* const kShort[12] = {u"JAN", u"FEB", u"MAR", u"APR", u"MAY", u"JUN",
                                            u"JUL", u"AUG", u"SEP", u"OCT", u"NOV", u"DEC"};
    static const Char* const kLong[12] = {u"JANUARY", u"FEBRUARY", u"MARCH",     u"APRIL",
                                           u"MAY",     u"JUNE",     u"JULY",      u"AUGUST",
                                           u"SEPTEMBER", u"OCTOBER", u"NOVEMBER", u"DECEMBER"};
    const TFormatSettings& fs = FormatSettings();
    for (int m = 0; m < 12; ++m) {
        if (text == kShort[m] || text == kLong[m] || text == AnsiUpperCase(fs.ShortMonthNames[size_t(m)]) ||
            text == AnsiUpperCase(fs.LongMonthNames[size_t(m)]))
            return m + 1;
    }
    return 0;
}

// Reads a date and time whose layout a format picture gives letter by letter
// ("DD/MM/YY HH:NN"): the picture and the value are first aligned on their
// separators, then each character of the value goes to the part its picture
// letter names.
Variant DateTimeFromString(String value, String format, Char ds, Char ts)
{
    const TFormatSettings& fs = FormatSettings();
    format = UpperCase(format);
    size_t space = format.find(u' ');
    if (value.find(ds) == String::npos && space != String::npos && space >= 1) format.erase(0, space + 1);

    const String upperValue = AnsiUpperCase(value);
    const bool pm = fs.TimePMString.empty()
                        ? (value.find(u"PM") != String::npos || value.find(u"pm") != String::npos)
                        : upperValue.find(AnsiUpperCase(fs.TimePMString)) != String::npos;
    const bool am = fs.TimeAMString.empty() ? upperValue.find(u"AM") != String::npos
                                            : upperValue.find(AnsiUpperCase(fs.TimeAMString)) != String::npos;

    auto isSep = [&](Char c) { return c == u' ' || c == u'.' || c == u'/' || c == u':' || c == ds || c == ts; };
    const size_t valueLength = value.size();
    for (size_t i = 0; i < valueLength; ++i)
        if (isSep(value[i]) && i < format.size() && !isSep(format[i])) format.erase(i, 1);
    for (size_t i = 0; i < format.size(); ++i)
        if (isSep(format[i]) && i < value.size() && !isSep(value[i])) value.erase(i, 1);

    String day, month, year, hour, minute, second, msec;
    const size_t common = std::min(value.size(), format.size());
    for (size_t i = 0; i < common; ++i) {
        if (isSep(value[i])) continue;
        switch (format[i]) {
        case u'D': day.push_back(value[i]); break;
        case u'M': month.push_back(value[i]); break;
        case u'Y': year.push_back(value[i]); break;
        case u'H': hour.push_back(value[i]); break;
        case u'N': minute.push_back(value[i]); break;
        case u'S': second.push_back(value[i]); break;
        case u'Z': msec.push_back(value[i]); break;
        default: break;
        }
    }

    bool found = false;
    TDateTime result = 0;
    if (!day.empty() && !month.empty() && !year.empty()) {
        Integer d = StrToInt(day);
        Integer m = MonthOf(AnsiUpperCase(month));
        Int64 y = StrToInt(year);
        if (d >= 1 && d <= 31 && m >= 1 && m <= 12) {
            if (y < 100) {
                Word currentYear, cm, cd;
                DecodeDate(SMIParserNow(), currentYear, cm, cd);
                const Int64 c = currentYear, w = fs.TwoDigitYearCenturyWindow;
                y += ((c - w) / 100) * 100;
                if (w != 0 && y < c - w) y += 100;
            }
            if (y < 1 || y > 9999 || !TryEncodeDate(Word(y), Word(m), Word(d), result))
                throw EConvertError(u"Invalid argument to date encode");
            found = true;
        }
    }
    if (!hour.empty() && !minute.empty()) {
        Integer h = StrToInt(hour), n = StrToInt(minute);
        Integer s = second.empty() ? 0 : StrToInt(second);
        Integer z = msec.empty() ? 0 : StrToInt(msec);
        if (pm && h < 12) h += 12;
        else if (am && h == 12) h = 0;
        if (h >= 0 && h <= 23 && n >= 0 && n <= 59 && s >= 0 && s <= 59 && z >= 0 && z <= 999) {
            result += EncodeTime(Word(h), Word(n), Word(s), Word(z));
            found = true;
        }
    }
    return found ? Variant::FromDateTime(result) : Variant(0);
}

} // namespace

// ---- TExpParser --------------------------------------------------------------

void TExpParser::SetExpression(const String& value) { FExpression = Trim(value); }

TExpToken* TExpParser::GetToken(Integer index) const
{
    if (index < 0 || index >= TokenCount()) throw EListError(Format(u"List index out of bounds (%d)", {index}));
    return FTokens[size_t(index)];
}

TExpToken* TExpParser::ReadFirstToken()
{
    FTokens.clear();
    FOwned.clear();
    FPos = 1;
    return ReadNextToken();
}

TExpToken* TExpParser::ReadNextToken()
{
    const String& e = FExpression;
    const size_t n = e.size();
    if (FPos < 1 || size_t(FPos) > n) return nullptr;
    size_t i = size_t(FPos) - 1;
    while (i < n && e[i] == u' ') ++i;
    if (i == n) i = n - 1;  // only blanks remain: the last one starts the token
    const Char c = e[i];
    const TTokenType cls = Classify(c);
    if (cls == ttNone) throw ESMIParseException(kIllegalChar, {String(1, c), Integer(i + 1)});

    String text(1, c);
    TTokenType type = cls;
    size_t end = i + 1;  // index just past the token
    if (cls != ttParenthesis) {
        const bool startedQuoted = IsOpeningQuote(c);
        bool quoted = startedQuoted;
        bool joined = false;  // blanks were dropped from the text
        size_t j = i + 1;
        while (true) {
            if (j >= n) {
                end = n;  // the end of the text: the token keeps its class
                break;
            }
            const Char d = e[j];
            if (quoted) {
                // A quote closes unless another quote character follows it.
                if (IsClosingQuote(d) && !(j + 1 < n && IsClosingQuote(e[j + 1]))) quoted = false;
                text.push_back(d);
                ++j;
                continue;
            }
            const TTokenType dc = Classify(d);
            if (dc != cls && !(cls == ttString && dc == ttNumeric)) {
                end = j;
                if (!startedQuoted && FindOperator(text)) type = ttOperation;
                break;
            }
            if (d != u' ') {
                text.push_back(d);
                ++j;
                continue;
            }
            // A blank inside a name is dropped ("first name" is the name
            // "firstname"), except around the word operators: "a AND b" is a
            // conjunction, so AND, OR and NOT standing as words of their own
            // end the name before them and are tokens themselves.
            size_t k = j;
            while (k < n && e[k] == u' ') ++k;
            if (!joined && IsWordOperator(text)) {
                end = j;
                type = ttOperation;
                break;
            }
            size_t w = k;
            while (w < n && IsWordChar(e[w])) ++w;
            if (IsWordOperator(StringView(e).substr(k, w - k))) {
                end = j;
                if (!startedQuoted && FindOperator(text)) type = ttOperation;
                break;
            }
            joined = true;
            j = k;
        }
        if (cls == ttOperation) {
            // A run of operator characters ("*-", "<>-") is the operators it
            // is made of, longest first: this token is the first of them.
            size_t length = FindOperator(text) ? text.size()
                            : text.size() >= 2 && FindOperator(StringView(text).substr(0, 2)) ? 2
                                                                                               : 1;
            text.resize(length);
            end = i + length;
            type = ttOperation;
        }
    }
    FPos = Integer(end + 1);
    FOwned.push_back(std::make_unique<TExpToken>(text, type));
    FTokens.push_back(FOwned.back().get());
    return FTokens.back();
}

// ---- TExpNode: building ------------------------------------------------------

TExpNode::TExpNode(TObject* AOwner, const TExpTokenList& Tokens, TExpNode* AParent)
    : FOwner(AOwner), FParent(AParent), FTokens(Tokens), FLevel(AParent ? AParent->FLevel + 1 : 0)
{
    if (FTokens.size() == 1) FToken = FTokens[0];
}

TExpNode::~TExpNode()
{
    while (!FChildren.empty()) FChildren.pop_back();
}

TExpToken* TExpNode::GetToken(Integer index) const
{
    if (index < 0 || index >= TokenCount()) throw EListError(Format(u"List index out of bounds (%d)", {index}));
    return FTokens[size_t(index)];
}

TExpNode* TExpNode::GetChild(Integer index) const
{
    if (index < 0 || index >= GetChildCount()) throw EListError(Format(u"List index out of bounds (%d)", {index}));
    return FChildren[size_t(index)].get();
}

TExpNode* TExpNode::AddChild(TExpTokenList tokens)
{
    FChildren.push_back(std::make_unique<TExpNode>(FOwner, tokens, this));
    return FChildren.back().get();
}

void TExpNode::Build()
{
    TNestingGuard guard(kTooDeep);
    if (FTokens.size() < 2) return;
    if (FParent == nullptr) {
        // Every level of the tree scans its tokens again, so deep nesting
        // would cost its depth times the length of the text before the
        // bound stops it; parentheses past the bound are refused at once.
        Integer depth = 0;
        for (const TExpToken* t : FTokens) {
            if (IsParen(t, u'(') && ++depth > MaxDepth) throw ESMIParseException(kTooDeep);
            if (IsParen(t, u')')) --depth;
        }
    }

    // Strip enclosing parentheses that belong together: "((a))" is "a", but
    // "(a)+(b)" keeps its own.
    std::ptrdiff_t lo = 0, hi = std::ptrdiff_t(FTokens.size()) - 1;
    if (IsParen(FTokens[size_t(lo)], u'(') && IsParen(FTokens[size_t(hi)], u')')) {
        std::vector<std::ptrdiff_t> match(FTokens.size(), -1);
        std::vector<std::ptrdiff_t> open;
        for (size_t i = 0; i < FTokens.size(); ++i) {
            if (IsParen(FTokens[i], u'(')) open.push_back(std::ptrdiff_t(i));
            else if (IsParen(FTokens[i], u')') && !open.empty()) {
                match[size_t(open.back())] = std::ptrdiff_t(i);
                open.pop_back();
            }
        }
        while (hi - lo >= 1 && IsParen(FTokens[size_t(lo)], u'(') && IsParen(FTokens[size_t(hi)], u')') &&
               match[size_t(lo)] == hi) {
            ++lo;
            --hi;
        }
        if (lo > 0) {
            FTokens = TExpTokenList(FTokens.begin() + lo, FTokens.begin() + hi + 1);
            if (FTokens.size() <= 1) {
                FToken = FTokens.empty() ? nullptr : FTokens[0];
                return;
            }
        }
    }

    // The split operator is the loosest-binding one outside parentheses; of
    // equals, the rightmost for operators that group from the left (so the
    // left side is evaluated first: 8-4-2 is (8-4)-2), the leftmost for "^".
    // An operator directly after another one, or first, stands before its
    // operand: it may split only when it is first, otherwise it belongs to
    // the operand of the operator before it.
    Integer depth = 0;
    std::ptrdiff_t best = -1;
    Integer bestLevel = 0;
    bool bestPrefix = false;
    bool misplaced = false;
    for (size_t i = 0; i < FTokens.size(); ++i) {
        const TExpToken* t = FTokens[i];
        if (IsParen(t, u'(')) {
            ++depth;
            continue;
        }
        if (IsParen(t, u')')) {
            if (--depth < 0) throw ESMIParseException(kParenMismatch);
            continue;
        }
        if (depth != 0 || t->GetTokenType() != ttOperation) continue;
        const TOperatorInfo* op = FindOperator(t->GetText());
        const bool prefix = i == 0 || FTokens[i - 1]->GetTokenType() == ttOperation;
        const Integer level = op == nullptr ? 0 : prefix ? op->PrefixLevel : op->BinaryLevel;
        if (level == 0) {
            misplaced = true;
            continue;
        }
        if (prefix && i != 0) continue;
        if (best < 0 || level > bestLevel || (level == bestLevel && !op->RightToLeft)) {
            best = std::ptrdiff_t(i);
            bestLevel = level;
            bestPrefix = prefix;
        }
    }
    if (misplaced) throw ESMIParseException(kSyntaxFault);

    if (best >= 0) {
        TExpToken* op = FTokens[size_t(best)];
        TExpTokenList left(FTokens.begin(), FTokens.begin() + best);
        TExpTokenList right(FTokens.begin() + best + 1, FTokens.end());
        FTokens.assign(1, op);
        FToken = op;
        if (!bestPrefix) AddChild(std::move(left))->Build();
        AddChild(std::move(right))->Build();
        return;
    }

    // No operator: a call "name(arguments)", cut at the commas outside
    // inner parentheses.
    if (FTokens.size() > 3 && FTokens[0]->GetTokenType() == ttString && IsParen(FTokens[1], u'(') &&
        IsParen(FTokens.back(), u')')) {
        FToken = FTokens[0];
        TExpTokenList inner(FTokens.begin() + 2, FTokens.end() - 1);
        FTokens.assign(1, FToken);
        FTokens.insert(FTokens.end(), inner.begin(), inner.end());
        std::vector<TExpTokenList> arguments(1);
        depth = 0;
        for (TExpToken* t : inner) {
            if (IsParen(t, u'(')) ++depth;
            else if (IsParen(t, u')') && --depth < 0) throw ESMIParseException(kFunctionParse);
            if (depth == 0 && t->GetTokenType() == ttParamDelimitor) arguments.emplace_back();
            else arguments.back().push_back(t);
        }
        for (TExpTokenList& argument : arguments) AddChild(std::move(argument))->Build();
        return;
    }
    throw ESMIParseException(kSyntaxFault);
}

// ---- TExpNode: evaluation ----------------------------------------------------

Variant TExpNode::Arg(size_t index)
{
    assert(index < FChildren.size());
    Variant v;
    FChildren[index]->Calculate(v);
    return v;
}

void TExpNode::Calculate(Variant& Result)
{
    TNestingGuard guard(kCallsTooDeep);
    Result = Null();
    if (FToken == nullptr) return;
    const String& text = FToken->GetText();
    switch (FToken->GetTokenType()) {
    case ttNumeric: {
        // Literals are written with "." whatever the locale.
        static const TFormatSettings dot = TFormatSettings::Invariant();
        Result = Variant(StrToFloat(text, dot));
        return;
    }
    case ttOperation: Result = CalcOperator(); return;
    case ttString: {
        if (SameText(text, u"GETDATE")) {
            Result = Variant::FromDateTime(SMIParserNow());
            return;
        }
        if (!FChildren.empty()) {
            bool found = false;
            Variant v = CalcFunction(UpperCase(text), found);
            if (found) {
                Result = std::move(v);
                return;
            }
        }
        Result = CalcName();
        return;
    }
    default: Result = Variant(text); return;
    }
}

Variant TExpNode::CalcOperator()
{
    const TOperatorInfo* op = FindOperator(FToken->GetText());
    const size_t count = FChildren.size();
    const bool negation = op != nullptr && op->PrefixLevel != 0 && op->BinaryLevel != 0 && count == 1;
    if (op == nullptr || (size_t(op->OperandCount) != count && !negation)) throw ESMIParseException(kTreeFault);
    const String name = op->Text;
    if (count == 1) {
        Variant a = Arg(0);
        if (name == u"-") return -NumericOperand(a);
        if (name == u"!") return Factorial(a);
        return VarNot(a);
    }
    Variant a = Arg(0), b = Arg(1);
    if (name == u"+") {
        const bool ta = VarIsStr(a), tb = VarIsStr(b);
        if (ta != tb) return Variant(Concatenate(Text(a), Text(b)));
        if (ta) CheckTextLength(Text(a).size() + Text(b).size());
        return a + b;
    }
    if (name == u"-") return NumericOperand(a) - NumericOperand(b);
    if (name == u"*") return NumericOperand(a) * NumericOperand(b);
    if (name == u"/") return NumericOperand(a) / NumericOperand(b);
    if (name == u"^") return Variant(Power(NumericValue(a), NumericValue(b)));
    if (name == u"AND") return VarAnd(a, b);
    if (name == u"OR") return VarOr(a, b);
    const TVariantRelationship r = VarCompareValue(a, b);
    if (name == u"=") return Variant(r == vrEqual);
    if (name == u"<") return Variant(r == vrLessThan);
    if (name == u">") return Variant(r == vrGreaterThan);
    if (name == u"<=") return Variant(r == vrLessThan || r == vrEqual);
    if (name == u">=") return Variant(r == vrGreaterThan || r == vrEqual);
    return Variant(r != vrEqual);  // "<>" and "!="
}

Variant TExpNode::CalcName()
{
    const String& written = FToken->GetText();
    String name = written;
    if (!name.empty() && name.front() == u'[') name.erase(0, 1);
    if (!name.empty() && name.back() == u']') name.pop_back();
    Variant value(name);

    std::vector<Variant> args;
    args.reserve(FChildren.size());
    for (size_t i = 0; i < FChildren.size(); ++i) args.push_back(Arg(i));

    // Only the node's own handler is asked: Build does not hand it down, so a
    // caller that wants every name resolved sets it on each node. A node
    // with a handler takes whatever value the handler leaves, Done or not:
    // a handler that resolves a name a user function also defines (PI) must
    // not see its answer replaced.
    if (FOnEvaluate) {
        bool done = false;
        FOnEvaluate(this, written, args, Integer(args.size()), FParent != nullptr, value, done);
        return value;
    }
    if (auto* function = dynamic_cast<TSMIParserFunction*>(FOwner)) {
        const TStringList& names = function->GetArgs();
        for (Integer i = 0; i < names.GetCount(); ++i)
            if (SameText(names.Get(i), written)) return function->GetValue(i);
    }
    if (TSMIParserFunction* function = SMIParserFunctions().FunctionByName(written)) return function->Call(args);
    return value;
}

// ---- Function library --------------------------------------------------------

// The argument children of a library call, evaluated when a function asks
// for them (IIF and COALESCE evaluate only what they use).
struct TExpCall {
    TExpNode* Node;
    size_t Count;
    Variant operator[](size_t i) const { return Node->Arg(i); }
};

namespace {

using TLibraryFunction = Variant (*)(const TExpCall&);

struct TLibraryEntry {
    const Char* Name;
    size_t MinArgs;
    size_t MaxArgs;  // 0: any number
    TLibraryFunction Function;
};

Integer IntArg(const TExpCall& a, size_t i) { return a[i].AsInteger(); }
double NumArg(const TExpCall& a, size_t i) { return a[i].AsDouble(); }
String TextArg(const TExpCall& a, size_t i) { return Text(a[i]); }

Variant Pad(const TExpCall& a, bool left)
{
    String s = TextArg(a, 0);
    const Integer length = IntArg(a, 1);
    Char fill = u' ';
    if (a.Count > 2) {
        String f = TextArg(a, 2);
        if (!f.empty()) fill = f[0];
    }
    if (length <= 0) return Variant(String());
    CheckTextLength(size_t(length));
    if (s.size() > size_t(length)) s.resize(size_t(length));
    const String padding(size_t(length) - s.size(), fill);
    return Variant(left ? padding + s : s + padding);
}

Variant ReplaceStr(const TExpCall& a)
{
    const String s = TextArg(a, 0), from = TextArg(a, 1), to = TextArg(a, 2);
    TReplaceFlags flags = 0;
    if (a[3].AsBoolean()) flags |= rfIgnoreCase;
    if (a[4].AsBoolean()) flags |= rfReplaceAll;
    if (!from.empty() && to.size() > from.size()) {
        // Measure before building: each replacement may lengthen the text.
        const String hay = (flags & rfIgnoreCase) ? CharUpperStr(s) : s;
        const String pat = (flags & rfIgnoreCase) ? CharUpperStr(from) : from;
        size_t count = 0;
        for (size_t p = hay.find(pat); p != String::npos; p = hay.find(pat, p + pat.size())) {
            ++count;
            if (!(flags & rfReplaceAll)) break;
        }
        CheckTextLength(s.size() + count * (to.size() - from.size()));
    }
    return Variant(StringReplace(s, from, to, flags));
}

Variant Chr(const TExpCall& a)
{
    const Integer code = IntArg(a, 0);
    if (code < 0 || code > 0x10FFFF) throw ERangeError(u"Range check error");
    if (code <= 0xFFFF) return Variant(String(1, Char(code)));
    const Integer v = code - 0x10000;
    return Variant(String{Char(0xD800 + (v >> 10)), Char(0xDC00 + (v & 0x3FF))});
}

Variant Coalesce(const TExpCall& a)
{
    for (size_t i = 0; i < a.Count; ++i) {
        Variant v = a[i];
        if (!v.IsNull() && !v.IsEmpty() && !Text(v).empty()) return v;
    }
    return Null();
}

Variant MaxOf(const TExpCall& a)
{
    Variant best = a[0];
    for (size_t i = 1; i < a.Count; ++i) {
        Variant v = a[i];
        if (best < v) best = std::move(v);
    }
    return best;
}

Variant MinOf(const TExpCall& a)
{
    Variant best = Null();
    for (size_t i = 0; i < a.Count; ++i) {
        Variant v = a[i];
        if (best.IsNull() || best > v) best = std::move(v);
    }
    return best;
}

Variant SumOf(const TExpCall& a)
{
    Variant sum(0);
    for (size_t i = 0; i < a.Count; ++i) sum = sum + a[i];
    return sum;
}

Variant IsNumeric(const TExpCall& a)
{
    const String s = Trim(TextArg(a, 0));
    if (s.empty()) return Variant(false);
    const Char decimal = FormatSettings().DecimalSeparator;
    bool point = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const Char c = s[i];
        if (c >= u'0' && c <= u'9') continue;
        if (i == 0 && (c == u'+' || c == u'-')) continue;
        if (c == decimal && !point) {
            point = true;
            continue;
        }
        return Variant(false);
    }
    return Variant(true);
}

Variant IsAlpha(const TExpCall& a)
{
    const String s = TextArg(a, 0);
    if (s.empty()) return Variant(false);
    for (Char c : s)
        if (!IsCharAlpha(c)) return Variant(false);
    return Variant(true);
}

Variant DatePartOf(const TExpCall& a, const Char* picture)
{
    return Variant(StrToInt(FormatDateTime(picture, NumArg(a, 0))));
}

Variant DateTimeFromStringCall(const TExpCall& a)
{
    String value = TextArg(a, 0), format = TextArg(a, 1);
    const Char ds = SeparatorArgument(a[2]);
    const Char ts = SeparatorArgument(a[3]);
    return DateTimeFromString(std::move(value), std::move(format), ds, ts);
}

Variant Substr(const TExpCall& a) { return Variant(Copy(TextArg(a, 0), IntArg(a, 1), IntArg(a, 2))); }

// The library, by name (upper case). A call finds its entry by a linear
// scan: sixty comparisons cost less than evaluating one argument.
const TLibraryEntry kLibrary[] = {
    {u"SUBSTR", 3, 3, Substr},
    {u"SUBSTRING", 3, 3, Substr},
    {u"COPY", 3, 3, Substr},
    {u"REPLACESTR", 5, 5, ReplaceStr},
    {u"PADL", 2, 3, [](const TExpCall& a) { return Pad(a, true); }},
    {u"PADR", 2, 3, [](const TExpCall& a) { return Pad(a, false); }},
    {u"CHR", 1, 1, Chr},
    {u"UPPER", 1, 1, [](const TExpCall& a) { return Variant(UpperCase(TextArg(a, 0))); }},
    {u"LOWER", 1, 1, [](const TExpCall& a) { return Variant(LowerCase(TextArg(a, 0))); }},
    {u"TRIM", 1, 1, [](const TExpCall& a) { return Variant(Trim(TextArg(a, 0))); }},
    {u"TRIMLEFT", 1, 1, [](const TExpCall& a) { return Variant(TrimLeft(TextArg(a, 0))); }},
    {u"TRIMRIGHT", 1, 1, [](const TExpCall& a) { return Variant(TrimRight(TextArg(a, 0))); }},
    {u"POS", 2, 2, [](const TExpCall& a) { return Variant(Integer(Pos(TextArg(a, 0), TextArg(a, 1)))); }},
    {u"STRTOFLOAT", 1, 1, [](const TExpCall& a) { return Variant(StrToFloat(TextArg(a, 0))); }},
    {u"VARTOSTR", 1, 1, [](const TExpCall& a) { return Variant(TextArg(a, 0)); }},
    {u"COALESCE", 1, 0, Coalesce},
    {u"STRTOINT", 1, 1, [](const TExpCall& a) { return Variant(StrToInt(TextArg(a, 0))); }},
    {u"STRTODATE", 1, 1, [](const TExpCall& a) { return Variant::FromDateTime(StrToDate(TextArg(a, 0))); }},
    {u"DATETIMEFROMSTRING", 4, 4, DateTimeFromStringCall},
    {u"LENGTH", 1, 1, [](const TExpCall& a) { return Variant(Integer(TextArg(a, 0).size())); }},
    {u"ORD", 1, 1,
     [](const TExpCall& a) {
         const String s = TextArg(a, 0);
         return Variant(s.empty() ? Integer(0) : Integer(s[0]));
     }},
    {u"INTTOSTR", 1, 1, [](const TExpCall& a) { return Variant(IntToStr(a[0].AsInt64())); }},
    {u"FLOATTOSTR", 1, 1, [](const TExpCall& a) { return Variant(FloatToStr(NumArg(a, 0))); }},
    {u"MAX", 1, 0, MaxOf},
    {u"MIN", 1, 0, MinOf},
    {u"SUM", 1, 0, SumOf},
    {u"AVG", 1, 0, [](const TExpCall& a) { return SumOf(a) / Variant(Integer(a.Count)); }},
    {u"COUNT", 1, 0, [](const TExpCall& a) { return Variant(Integer(a.Count)); }},
    {u"FRAC", 1, 1,
     [](const TExpCall& a) {
         const double x = Checked(NumArg(a, 0));
         return Variant(x - std::trunc(x));
     }},
    {u"INT", 1, 1, [](const TExpCall& a) { return Variant(std::trunc(Checked(NumArg(a, 0)))); }},
    {u"ROUND", 1, 1, [](const TExpCall& a) { return Variant(Variant(Checked(NumArg(a, 0))).AsInt64()); }},
    {u"DIV", 2, 2, [](const TExpCall& a) { return VarIntDiv(a[0], a[1]); }},
    {u"MOD", 2, 2, [](const TExpCall& a) { return VarMod(a[0], a[1]); }},
    {u"RANDOM", 1, 1,
     [](const TExpCall& a) {
         const Integer n = IntArg(a, 0);
         return Variant(n <= 0 ? Integer(0) : RandomBelow(n));
     }},
    {u"ABS", 1, 1, [](const TExpCall& a) { return Variant(std::fabs(Checked(NumArg(a, 0)))); }},
    {u"POWER", 2, 2, [](const TExpCall& a) { return Variant(Power(NumArg(a, 0), NumArg(a, 1))); }},
    {u"EXP", 1, 1, [](const TExpCall& a) { return Variant(Checked(std::exp(NumArg(a, 0)))); }},
    {u"LN", 1, 1, [](const TExpCall& a) { return Variant(Ln(NumArg(a, 0))); }},
    {u"LOG", 1, 1, [](const TExpCall& a) { return Variant(Ln(NumArg(a, 0)) / std::log(10.0)); }},
    {u"SQR", 1, 1,
     [](const TExpCall& a) {
         const double x = NumArg(a, 0);
         return Variant(Checked(x * x));
     }},
    {u"SQRT", 1, 1,
     [](const TExpCall& a) {
         const double x = NumArg(a, 0);
         if (std::isnan(x) || x < 0) RaiseInvalidOp();
         return Variant(Checked(std::sqrt(x)));
     }},
    {u"PERCENT", 2, 2, [](const TExpCall& a) { return a[0] * a[1] / Variant(100); }},
    {u"IIF", 3, 3, [](const TExpCall& a) { return a[0].AsBoolean() ? a[1] : a[2]; }},
    {u"ISNULL", 1, 1,
     [](const TExpCall& a) {
         const Variant v = a[0];
         return Variant(v.IsNull() || v.IsEmpty() || Text(v).empty());
     }},
    {u"ISNUMERIC", 1, 1, IsNumeric},
    {u"ISALPHA", 1, 1, IsAlpha},
    {u"ISCONTAIN", 2, 2, [](const TExpCall& a) { return Variant(ContainsStr(TextArg(a, 1), TextArg(a, 0))); }},
    {u"ISSTARTSWITH", 2, 2, [](const TExpCall& a) { return Variant(StartsStr(TextArg(a, 0), TextArg(a, 1))); }},
    {u"ISENDSWITH", 2, 2, [](const TExpCall& a) { return Variant(EndsStr(TextArg(a, 0), TextArg(a, 1))); }},
    {u"DATETOSTR", 1, 1, [](const TExpCall& a) { return Variant(DateToStr(NumArg(a, 0))); }},
    {u"DATEPART", 1, 1, [](const TExpCall& a) { return Variant(std::trunc(Checked(NumArg(a, 0)))); }},
    {u"TIMEPART", 1, 1,
     [](const TExpCall& a) {
         const double x = Checked(NumArg(a, 0));
         return Variant(x - std::trunc(x));
     }},
    {u"YEAR", 1, 1, [](const TExpCall& a) { return DatePartOf(a, u"yyyy"); }},
    {u"MONTH", 1, 1, [](const TExpCall& a) { return DatePartOf(a, u"m"); }},
    {u"DAY", 1, 1, [](const TExpCall& a) { return DatePartOf(a, u"d"); }},
    {u"HOUR", 1, 1, [](const TExpCall& a) { return DatePartOf(a, u"h"); }},
    {u"MINUTE", 1, 1, [](const TExpCall& a) { return DatePartOf(a, u"n"); }},
    {u"SECOND", 1, 1, [](const TExpCall& a) { return DatePartOf(a, u"s"); }},
};

} // namespace

Variant TExpNode::CalcFunction(const String& upperName, bool& found)
{
    found = false;
    for (const TLibraryEntry& entry : kLibrary) {
        if (upperName != entry.Name) continue;
        found = true;
        const size_t count = FChildren.size();
        if (count < entry.MinArgs || (entry.MaxArgs != 0 && count > entry.MaxArgs))
            throw ESMIParseException(kArgCount, {String(entry.Name)});
        return entry.Function(TExpCall{this, count});
    }
    return Variant();
}

// ---- Clock ---------------------------------------------------------------------

void SetSMIParserClock(TSMIParserClock clock) { ClockSlot() = std::move(clock); }

TDateTime SMIParserNow()
{
    const TSMIParserClock& clock = ClockSlot();
    return clock ? clock() : Now();
}

// ---- TSMIParserFunction ------------------------------------------------------

TSMIParserFunction::TSMIParserFunction(TObject* AOwner) : FOwner(AOwner) {}

Variant TSMIParserFunction::GetValue(Integer index) const
{
    return index >= 0 && size_t(index) < FValues.size() ? FValues[size_t(index)] : Variant();
}

void TSMIParserFunction::SetValue(Integer index, const Variant& value)
{
    if (index < 0 || index >= FArgCount) throw EListError(Format(u"List index out of bounds (%d)", {index}));
    if (FValues.size() < size_t(FArgCount)) FValues.resize(size_t(FArgCount));
    FValues[size_t(index)] = value;
}

void TSMIParserFunction::SetAsString(const String& value)
{
    FArgs.Clear();
    FArgCount = 0;
    FValues.clear();
    FAsString = value;
    FFunction.clear();
    FName.clear();
    const size_t p = value.find(u'=');
    if (p == String::npos) return;
    const String header = value.substr(0, p);
    FFunction = value.substr(p + 1);

    TExpParser parser;
    parser.SetExpression(header);
    TExpToken* token = parser.ReadFirstToken();
    if (token == nullptr || token->GetTokenType() != ttString) throw ESMIParseException(kFunctionInvalid, {value});
    FName = token->GetText();
    token = parser.ReadNextToken();
    if (token == nullptr) return;
    bool open = false;
    if (token->GetTokenType() == ttParenthesis) {
        if (!IsParen(token, u'(')) throw ESMIParseException(kHeaderInvalid, {header});
        open = true;
    }
    bool afterName = false;
    while ((token = parser.ReadNextToken()) != nullptr) {
        if (token->GetTokenType() == ttParenthesis) {
            if (open && IsParen(token, u')')) return;
            throw ESMIParseException(kHeaderInvalid, {header});
        }
        if (afterName) {
            if (token->GetTokenType() != ttParamDelimitor) throw ESMIParseException(kDelimiterExpected, {u","});
            afterName = false;
        } else if (token->GetTokenType() == ttString) {
            FArgs.Add(token->GetText());
            FArgCount = FArgs.GetCount();
            afterName = true;
        }
    }
    if (open) throw ESMIParseException(kHeaderInvalid, {header});
}

void TSMIParserFunction::Calculate(Variant& Result)
{
    TExpParser parser;
    parser.SetExpression(FFunction);
    for (TExpToken* t = parser.ReadFirstToken(); t != nullptr; t = parser.ReadNextToken()) {
    }
    TExpNode root(this, parser.GetTokenList(), nullptr);
    root.Build();
    root.Calculate(Result);
}

Variant TSMIParserFunction::Call(const std::vector<Variant>& values)
{
    if (values.size() != size_t(FArgCount)) throw ESMIParseException(kArgCount, {FName});
    // Put the caller's bindings back however the evaluation ends, so that a
    // recursive call leaves its caller's arguments as they were.
    struct TRestore {
        std::vector<Variant>& Slot;
        std::vector<Variant> Saved;
        ~TRestore() { Slot = std::move(Saved); }
    } restore{FValues, FValues};
    FValues = values;
    Variant result;
    Calculate(result);
    return result;
}

// ---- TSMIParserFunctions -----------------------------------------------------

TSMIParserFunctions::~TSMIParserFunctions()
{
    while (!FItems.empty()) Remove(GetCount() - 1);
}

TSMIParserFunction* TSMIParserFunctions::AddFunction(const String& Value)
{
    auto function = std::make_unique<TSMIParserFunction>(nullptr);
    function->SetAsString(Value);
    FItems.push_back(std::move(function));
    return FItems.back().get();
}

void TSMIParserFunctions::Remove(Integer Index)
{
    if (Index < 0 || Index >= GetCount()) return;
    FItems.erase(FItems.begin() + Index);
}

TSMIParserFunction* TSMIParserFunctions::GetFunction(Integer Index) const
{
    return Index >= 0 && Index < GetCount() ? FItems[size_t(Index)].get() : nullptr;
}

TSMIParserFunction* TSMIParserFunctions::FunctionByName(const String& FuncName) const
{
    for (const auto& function : FItems)
        if (SameText(function->GetName(), FuncName)) return function.get();
    return nullptr;
}

TSMIParserFunctions& SMIParserFunctions()
{
    static TSMIParserFunctions list;
    static const bool filled = [] {
        TSMIParserFunction* pi = list.AddFunction(u"PI=3.14");
        pi->SetCategory(u"Constants");
        pi->SetSubCategory(u"<All>");
        pi->SetDescription(u"PI value");
        return true;
    }();
    (void)filled;
    return list;
}
