// The name-only undecoration of "?" symbols (the platform vendor's C++
// decoration): "?name@scope@...@@" with back-references, constructors,
// destructors and the operator codes. Only the qualified name is produced;
// templates, local scopes and every other form are refused (0), so that
// the caller falls back to the symbol as it is.
#include "windows/ImageHlp.h"

#include <vector>

namespace {

struct TUndecorateError {};

// "??" + code: the special names, as the scheme numbers them.
const char* OperatorName(char code)
{
    switch (code) {
    case '2': return "operator new";
    case '3': return "operator delete";
    case '4': return "operator=";
    case '5': return "operator>>";
    case '6': return "operator<<";
    case '7': return "operator!";
    case '8': return "operator==";
    case '9': return "operator!=";
    case 'A': return "operator[]";
    case 'C': return "operator->";
    case 'D': return "operator*";
    case 'E': return "operator++";
    case 'F': return "operator--";
    case 'G': return "operator-";
    case 'H': return "operator+";
    case 'I': return "operator&";
    case 'J': return "operator->*";
    case 'K': return "operator/";
    case 'L': return "operator%";
    case 'M': return "operator<";
    case 'N': return "operator<=";
    case 'O': return "operator>";
    case 'P': return "operator>=";
    case 'Q': return "operator,";
    case 'R': return "operator()";
    case 'S': return "operator~";
    case 'T': return "operator^";
    case 'U': return "operator|";
    case 'V': return "operator&&";
    case 'W': return "operator||";
    case 'X': return "operator*=";
    case 'Y': return "operator+=";
    case 'Z': return "operator-=";
    default: return nullptr;
    }
}

const char* UnderscoreOperatorName(char code)
{
    switch (code) {
    case '0': return "operator/=";
    case '1': return "operator%=";
    case '2': return "operator>>=";
    case '3': return "operator<<=";
    case '4': return "operator&=";
    case '5': return "operator|=";
    case '6': return "operator^=";
    case 'U': return "operator new[]";
    case 'V': return "operator delete[]";
    default: return nullptr;
    }
}

class TUndecorator {
public:
    explicit TUndecorator(const String& s) : FText(s) {}

    String Run()
    {
        Expect(u'?');
        enum { kPlain, kCtor, kDtor } special = kPlain;
        String name;
        if (Peek() == u'?') {
            ++FPos;
            Char code = Next();
            if (code == u'0') special = kCtor;
            else if (code == u'1') special = kDtor;
            else if (code == u'_') {
                const char* op = UnderscoreOperatorName(static_cast<char>(Next()));
                if (!op) throw TUndecorateError{};
                name = Ascii(op);
            } else {
                const char* op = code < 0x80 ? OperatorName(static_cast<char>(code)) : nullptr;
                if (!op) throw TUndecorateError{};
                name = Ascii(op);
            }
        } else {
            name = ReadFragment();
        }
        // Scopes, innermost first, up to the terminating "@".
        std::vector<String> scopes;
        while (Peek() != u'@') scopes.push_back(ReadFragment());
        ++FPos;
        if (special != kPlain) {
            if (scopes.empty()) throw TUndecorateError{};
            name = special == kDtor ? u"~" + scopes.front() : scopes.front();
        }
        String out;
        for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) out += *it + u"::";
        return out + name;
    }

private:
    static String Ascii(const char* s) { return String(s, s + std::char_traits<char>::length(s)); }

    Char Peek() const
    {
        if (FPos >= FText.size()) throw TUndecorateError{};
        return FText[FPos];
    }
    Char Next()
    {
        Char c = Peek();
        ++FPos;
        return c;
    }
    void Expect(Char c)
    {
        if (Next() != c) throw TUndecorateError{};
    }

    // One name: a back-reference digit, an anonymous namespace or
    // identifier characters up to "@".
    String ReadFragment()
    {
        Char c = Peek();
        if (c >= u'0' && c <= u'9') {
            ++FPos;
            std::size_t index = c - u'0';
            if (index >= FNames.size()) throw TUndecorateError{};
            return FNames[index];
        }
        if (c == u'?') {
            // "?A0x...@" is an anonymous namespace; any other nested form
            // (templates, local scopes) is not read here.
            if (FText.compare(FPos, 2, u"?A") != 0) throw TUndecorateError{};
            FPos += 2;
            while (Next() != u'@') {
            }
            String anon = u"`anonymous namespace'";
            Remember(anon);
            return anon;
        }
        String s;
        while (Peek() != u'@') {
            Char ch = Next();
            if (!(ch == u'_' || ch == u'$' || (ch >= u'0' && ch <= u'9') || (ch >= u'a' && ch <= u'z') ||
                  (ch >= u'A' && ch <= u'Z') || ch >= 0x80))
                throw TUndecorateError{};
            s += ch;
        }
        ++FPos;
        if (s.empty()) throw TUndecorateError{};
        Remember(s);
        return s;
    }
    void Remember(const String& s)
    {
        if (FNames.size() < 10) FNames.push_back(s);
    }

    const String& FText;
    std::size_t FPos = 0;
    std::vector<String> FNames;
};

} // namespace

Cardinal UnDecorateSymbolNameW(const String& name, String& output, Cardinal maxLength, Cardinal flags)
{
    (void)flags; // only the name is ever produced
    output.clear();
    if (name.size() < 2 || name[0] != u'?' || maxLength == 0) return 0;
    try {
        String text = TUndecorator(name).Run();
        if (text.size() >= maxLength) text.resize(maxLength - 1);
        output = text;
        return static_cast<Cardinal>(output.size());
    } catch (const TUndecorateError&) {
        return 0;
    }
}
