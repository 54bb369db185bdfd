// Symbol unmangling; see EUnmangle.h.
//
// The toolchain demangler reads "@"-names left to right: qualifier parts
// separated by "@", a last part that is the name or a special name ("$b"
// operators, "$bctr"/"$bdtr", "$o" conversions, type descriptors, thunks),
// then "$q" and the parameter types. It writes into a bounded output and
// remembers where the qualifiers and the name start and end, so that the
// caller can split the text into a unit-or-class part and a procedure part
// without parsing it again. Malformed input is signalled by an internal
// exception at the first violated expectation and caught here: the parts
// found so far still count.
//
// Itanium names are read by the run time's own demangler; a function's
// name is then taken out of its text without return type and parameters.
#include "pallixlog/EUnmangle.h"

#include "pallixlog/EBase.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "windows/ImageHlp.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <vector>

namespace {

String Ascii(const char* s) { return String(s, s + std::strlen(s)); }

String UnmangleReplaceAll(String text, StringView from, StringView to)
{
    std::size_t at = 0;
    while ((at = text.find(from, at)) != String::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

String Lower(StringView s)
{
    String r(s);
    for (Char& c : r)
        if (c >= u'A' && c <= u'Z') c = Char(c + 32);
    return r;
}

bool IsDigit(Char c) { return c >= u'0' && c <= u'9'; }
bool IsLetter(Char c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Runs with the logger off in the calling thread: the demanglers signal
// malformed input by raising, and those exceptions are no one's business.
class TLoggerOffInThread {
public:
    TLoggerOffInThread() : FWasOn(IsLoggerActiveInThread(0))
    {
        if (FWasOn) SetLoggerStateInThread(0, false);
    }
    ~TLoggerOffInThread()
    {
        if (FWasOn) SetLoggerStateInThread(0, true);
    }

private:
    bool FWasOn;
};

// --- the unit-name table --------------------------------------------------------------
//
// Scoped unit names of the run time, lower case with a trailing "::". Order
// matters: the first entry that a qualified name begins with wins, and
// where one entry begins another the shorter stands first, so a name in
// "fmx::platform::win" splits after "fmx::platform".
const char* const kUnitPrefixes[] = {
    "bde::dbtables::", "bde::bde::", "bde::dbbdeutils::", "bde::dblogdlg::",
    "data::db::", "data::dbconsts::", "data::dbcommon::", "data::dbxcommon::", "data::dbxjson::",
    "data::fmtbcd::", "data::sqlexpr::", "data::sqltimst::", "data::win::adodb::", "data::win::adoconst::",
    "data::bind::components::", "data::bind::engext::", "data::cloud::cloudapi::",
    "datasnap::dbclient::", "datasnap::provider::", "datasnap::dsserver::", "datasnap::dscommon::",
    "datasnap::midas::", "datasnap::win::mconnect::",
    "fmx::actnlist::", "fmx::controls::", "fmx::dialogs::", "fmx::filter::", "fmx::filter::effects::",
    "fmx::forms::", "fmx::graphics::", "fmx::layouts::", "fmx::menus::", "fmx::platform::",
    "fmx::platform::win::", "fmx::stdctrls::", "fmx::types::",
    "generics::collections::", "generics::defaults::",
    "macapi::appkit::", "macapi::foundation::", "macapi::objectivec::",
    "posix::base::", "posix::errno::", "posix::fcntl::", "posix::pthread::", "posix::signal::",
    "posix::stdio::", "posix::stdlib::", "posix::string_::", "posix::systime::", "posix::unistd::",
    "soap::invokeregistry::", "soap::rio::", "soap::soaphttpclient::", "soap::soaphttptrans::",
    "soap::xsbuiltins::",
    "system::actions::", "system::ansistrings::", "system::character::", "system::classes::",
    "system::contnrs::", "system::dateutils::", "system::generics::collections::",
    "system::generics::defaults::", "system::hash::", "system::ioutils::", "system::json::",
    "system::masks::", "system::math::", "system::netencoding::", "system::regularexpressions::",
    "system::rtlconsts::", "system::rtti::", "system::strutils::", "system::syncobjs::",
    "system::sysconst::", "system::sysutils::", "system::threading::", "system::timespan::",
    "system::types::", "system::typinfo::", "system::uitypes::", "system::variants::",
    "system::varutils::", "system::widestrings::", "system::win::comobj::", "system::win::registry::",
    "system::zip::", "system::zlib::",
    "vcl::actnlist::", "vcl::buttons::", "vcl::clipbrd::", "vcl::comctrls::", "vcl::controls::",
    "vcl::dialogs::", "vcl::extctrls::", "vcl::forms::", "vcl::graphics::", "vcl::grids::",
    "vcl::imglist::", "vcl::menus::", "vcl::stdctrls::", "vcl::svcmgr::", "vcl::themes::",
    "web::httpapp::", "web::httpprod::", "web::webbroker::", "web::webreq::",
    "winapi::activex::", "winapi::commctrl::", "winapi::messages::", "winapi::shellapi::",
    "winapi::shlobj::", "winapi::tlhelp32::", "winapi::windows::", "winapi::winsock::",
    "winapi::winsock2::", "winapi::winsvc::",
    "xml::xmldoc::", "xml::xmldom::", "xml::xmlintf::", "xml::xmlschema::",
};

bool SplitByUnitPrefix(const String& text, String& qualifier, String& procedure)
{
    String lower = Lower(text);
    for (const char* entry : kUnitPrefixes) {
        std::size_t n = std::strlen(entry);
        if (lower.size() > n && lower.compare(0, n, Ascii(entry)) == 0) {
            qualifier = text.substr(0, n - 2);
            procedure = text.substr(n);
            return true;
        }
    }
    return false;
}

// The position of the second "::" (the first when there is only one);
// npos without any.
std::size_t CutPoint(const String& text)
{
    std::size_t first = text.find(u"::");
    if (first == String::npos) return first;
    std::size_t second = text.find(u"::", first + 2);
    return second == String::npos ? first : second;
}

// --- the toolchain scheme -------------------------------------------------------------------

struct TBadInput {};
struct TCutInput {};
struct TOutputFull {};

constexpr std::size_t kOutputMax = 8192;
constexpr std::size_t kParamsMax = 250;
constexpr std::size_t kSpanMax = 1024;

struct TOperatorCode {
    const char* Code;
    const char* Symbol;
};
const TOperatorCode kOperators[] = {
    {"add", "+"}, {"adr", "&"}, {"and", "&"}, {"asg", "="}, {"land", "&&"}, {"lor", "||"}, {"call", "()"},
    {"cmp", "~"}, {"fnc", "()"}, {"dec", "--"}, {"dele", "delete"}, {"div", "/"}, {"eql", "=="},
    {"geq", ">="}, {"gtr", ">"}, {"inc", "++"}, {"ind", "*"}, {"leq", "<="}, {"lsh", "<<"}, {"lss", "<"},
    {"mod", "%"}, {"mul", "*"}, {"neq", "!="}, {"new", "new"}, {"not", "!"}, {"or", "|"}, {"rand", "&="},
    {"rdiv", "/="}, {"rlsh", "<<="}, {"rmin", "-="}, {"rmod", "%="}, {"rmul", "*="}, {"ror", "|="},
    {"rplu", "+="}, {"rrsh", ">>="}, {"rsh", ">>"}, {"rxor", "^="}, {"subs", "[]"}, {"sub", "-"},
    {"xor", "^"}, {"arow", "->"}, {"nwa", "new[]"}, {"dla", "delete[]"},
};
static_assert(sizeof kOperators / sizeof kOperators[0] == 43);

const char* CallingConvention(Char c)
{
    switch (c) {
    case u'c': return "__cdecl ";
    case u'f': return "__fortran ";
    case u'g': return "__saveregs ";
    case u'i': return "__interrupt ";
    case u'p': return "__pascal ";
    case u'r': return "__fastcall ";
    case u's': return "__stdcall ";
    case u'y': return "__syscall ";
    default: return nullptr;
    }
}

class TToolchainDemangler {
public:
    TToolchainDemangler(const String& name, bool withArguments) : FIn(name), FWithArguments(withArguments)
    {
        // The input limits of the scheme: names of 254 and 253 characters
        // are read only in part.
        FLimit = name.size() == 254 ? 250 : name.size() == 253 ? 231 : kOutputMax;
    }

    // 0, 4 or 5 as UnmangleSymbol answers.
    Integer Run()
    {
        try {
            Parse();
            return umDemangled;
        } catch (const TOutputFull&) {
            FKind |= umfBufferExhausted;
            return umError;
        } catch (const TCutInput&) {
            FKind |= umfInputTruncated;
            FBroken = true;
            return umCutShort;
        } catch (const TBadInput&) {
            FBroken = true;
            return umDemangled;
        }
    }

    const String& Output() const { return FOut; }
    Cardinal Kind() const { return FKind; }
    std::ptrdiff_t QualStart() const { return FQualStart; }
    std::ptrdiff_t QualEnd() const { return FQualEnd; }
    std::ptrdiff_t NameStart() const { return FNameStart; }
    std::ptrdiff_t NameEnd() const { return FNameEnd; }

private:
    Char Peek(std::size_t ahead = 0) const
    {
        std::size_t at = FPos + ahead;
        if (at >= FIn.size()) return 0;
        if (at >= FLimit) throw TCutInput{};
        return FIn[at];
    }
    Char Next()
    {
        Char c = Peek();
        if (c == 0) throw TBadInput{};
        ++FPos;
        return c;
    }
    void Expect(Char c)
    {
        if (Next() != c) throw TBadInput{};
    }
    bool Accept(StringView text)
    {
        for (std::size_t i = 0; i < text.size(); ++i)
            if (Peek(i) != text[i]) return false;
        FPos += text.size();
        return true;
    }
    void Write(StringView text)
    {
        if (FOut.size() + text.size() > kOutputMax) throw TOutputFull{};
        FOut += text;
    }
    void Write(const char* text) { Write(Ascii(text)); }
public:
    bool Broken() const { return FBroken; }
    // Marks a demangling that stopped early; the split is taken first.
    void Ellipsis()
    {
        if (FOut.size() + 3 > kOutputMax) FOut.resize(kOutputMax - 3);
        FOut += u"...";
    }

private:

    void Parse()
    {
        Expect(u'@');
        if (Accept(u"$cf$@")) {
            Write("__vdflg__ ");
            FKind |= umfVirtualDataFlag;
        } else if (Peek() == u'@' && Peek(1) != u'$') {
            ++FPos;
            Write("__linkproc__ ");
            FKind |= umfLinkProc;
        }
        FQualStart = static_cast<std::ptrdiff_t>(FOut.size());
        for (;;) {
            std::size_t partStart = FOut.size();
            FNameStart = static_cast<std::ptrdiff_t>(partStart);
            Char c = Peek();
            if (c == 0) throw TBadInput{};
            if (c == u'$') {
                SpecialName();
                break;
            }
            String part;
            if (c == u'_' && Peek(1) == u'$') {
                TablePrefix();
            } else if (IsDigit(c)) {
                VirtualTable();
            } else if (c == u'%') {
                part = Template();
            } else {
                part = Identifier();
            }
            c = Peek();
            if (c == u'@' && Peek(1) != 0) {
                ++FPos;
                FQualEnd = static_cast<std::ptrdiff_t>(FOut.size());
                FLastClass = part.empty() ? FOut.substr(partStart) : part;
                FKind |= umfQualified;
                Write(u"::");
                continue;
            }
            if (c == u'$') {
                Parameters();
            } else if (c != 0) {
                throw TBadInput{};
            }
            break;
        }
        if ((FKind & umkKindMask) == umkNone) FKind |= umkData;
    }

    String Identifier()
    {
        String s;
        for (Char c = Peek(); c != 0 && c != u'@' && c != u'$' && c != u'%'; c = Peek()) s += Next();
        if (s.empty()) throw TBadInput{};
        Write(s);
        return s;
    }

    // "_$" and two letters: the exception tables and friend and throw lists.
    void TablePrefix()
    {
        FPos += 2;
        Char a = Next(), b = Next();
        struct {
            Char A, B;
            const char* Text;
            Cardinal Flag;
        } static const kTables[] = {
            {u'C', u'H', "chtbl", umfCatchHandlers}, {u'D', u'C', "odtbl", umfDestructionTable},
            {u'E', u'C', "ectbl", umfContextTable},  {u'F', u'L', "frndl", umfFriendList},
            {u'T', u'L', "thrwl", umfThrowList},
        };
        Write("__");
        for (const auto& t : kTables)
            if (t.A == a && t.B == b) {
                Write(t.Text);
                Write("__");
                FKind |= t.Flag;
            }
        Write(" ");
        if (Peek() != 0 && Peek() != u'@' && Peek() != u'$') Identifier();
    }

    // A part starting with a digit: a virtual table, its attributes in the
    // digit's bits.
    void VirtualTable()
    {
        int bits = Next() - u'0';
        FKind = (FKind & ~Cardinal(umkKindMask)) | umkVirtualTable;
        if (Peek() != 0 && Peek() != u'@' && Peek() != u'$') Identifier();
        static const char* const kAttributes[] = {"huge", "fastthis", "rtti"};
        String attrs;
        for (int i = 0; i < 3; ++i)
            if (bits & (1 << i)) attrs += (attrs.empty() ? u"" : u", ") + Ascii(kAttributes[i]);
        if (!attrs.empty()) Write(u" {" + attrs + u"}");
    }

    String Template()
    {
        Expect(u'%');
        String name;
        while (Peek() != u'$') {
            Char c = Next();
            name += c == u'@' ? String(u"::") : String(1, c);
        }
        ++FPos;
        const bool valueTemplate = name == u"Set" || name == u"DynamicArray" || name == u"SmallString" ||
                                   (name.size() >= 9 && name.compare(name.size() - 9, 9, u"Interface") == 0);
        (void)valueTemplate; // value arguments are marked by "$" in any template
        String text = name + u"<";
        bool first = true;
        while (Peek() != u'%') {
            if (!first) text += u", ";
            first = false;
            if (Peek() == u'$') {
                ++FPos;
                String type = Type();
                String value;
                while (Peek() != u'$') value += Next();
                ++FPos;
                if (type == u"bool") value = value == u"0" ? u"false" : u"true";
                text += value;
            } else {
                text += Type();
            }
        }
        ++FPos;
        text += u">";
        FKind |= umfTemplate;
        Write(text);
        return text;
    }

    void SpecialName()
    {
        Expect(u'$');
        Char c = Next();
        if (c == u'b') {
            if (Accept(u"ctr")) {
                SetKind(umkConstructor);
                Write(FLastClass);
            } else if (Accept(u"dtr")) {
                SetKind(umkDestructor);
                Write(u"~" + FLastClass);
            } else {
                String code;
                while (IsLetter(Peek())) code += Next();
                const TOperatorCode* op = nullptr;
                for (const auto& o : kOperators)
                    if (Ascii(o.Code) == code) op = &o;
                if (!op) throw TBadInput{};
                SetKind(umkOperator);
                Write(u"operator " + Ascii(op->Symbol));
            }
        } else if (c == u'o') {
            SetKind(umkConversion);
            Write("operator ");
            Write(Type());
        } else if (c == u'x' && (Peek() == u'p' || Peek() == u't')) {
            ++FPos;
            SetKind(umkTypeDescriptor);
            Write("__tpdsc__ ");
            if (Peek() == u'$') ++FPos;
            Write(Type());
        } else if (c == u'v' && (Accept(u"sf") || Accept(u"sn"))) {
            SetKind(umkVirtualDataThunk);
            Write("__vdthk__");
        } else if ((c == u'v' || c == u'd') && Peek() == u'c') {
            ++FPos;
            SetKind(c == u'v' ? umkThunk : umkDynamicThunk);
            Char digit = Next();
            if (!IsDigit(digit)) throw TBadInput{};
            Expect(u'$');
            String text = u"__thunk__ [" + String(1, digit);
            for (int i = 0; i < 3; ++i) {
                String n;
                while (Peek() != u'$') {
                    Char d = Next();
                    if (!IsDigit(d) && d != u'-') throw TBadInput{};
                    n += d;
                }
                ++FPos;
                text += u"," + n;
            }
            Write(text + u"]");
        } else {
            throw TBadInput{};
        }
        if (Peek() == u'$') Parameters();
        else if (Peek() != 0) throw TBadInput{};
    }

    void SetKind(Cardinal kind) { FKind = (FKind & ~Cardinal(umkKindMask)) | kind; }

    void Parameters()
    {
        FNameEnd = static_cast<std::ptrdiff_t>(FOut.size());
        Expect(u'$');
        String qualifiers;
        for (;;) {
            if (Peek() == u'x' && Peek(1) != u'p' && Peek(1) != u't') {
                ++FPos;
                qualifiers += u" const";
            } else if (Peek() == u'w') {
                ++FPos;
                qualifiers += u" volatile";
            } else {
                break;
            }
        }
        Expect(u'q');
        if ((FKind & umkKindMask) == umkNone) SetKind(umkFunction);
        if (!FWithArguments) {
            FPos = FIn.size();
            return;
        }
        if (Peek() == u'q' && CallingConvention(Peek(1))) FPos += 2;
        String list = u"(";
        bool first = true;
        while (Peek() != 0) {
            String t = Type();
            if (first && t == u"void" && Peek() == 0) break;
            if (!first) list += u", ";
            list += t;
            first = false;
            if (FParams.size() < kParamsMax) FParams.push_back(t);
        }
        Write(list + u")" + qualifiers);
    }

    String Type()
    {
        if (++FDepth > 64) throw TBadInput{};
        struct TDepth {
            int& D;
            ~TDepth() { --D; }
        } depth{FDepth};
        Char c = Next();
        switch (c) {
        case u'u': return u"unsigned " + Type();
        case u'z': return u"signed " + Type();
        case u'x': return u"const " + Type();
        case u'w': return u"volatile " + Type();
        case u'p': return Type() + u" *";
        case u'r': return Type() + u" &";
        case u'h': return Type() + u"&&";
        case u'M': {
            String cls = Type();
            String member = Type();
            return member + u" " + cls + u"::*";
        }
        case u'a': {
            String dims;
            do {
                String n;
                while (IsDigit(Peek())) n += Next();
                Expect(u'$');
                dims += n == u"0" ? String(u"[]") : u"[" + n + u"]";
                if (dims.size() > 90) throw TBadInput{};
            } while (Accept(u"a"));
            return Type() + dims;
        }
        case u'q': {
            String conv;
            if (const char* cc = CallingConvention(Peek())) {
                conv = Ascii(cc);
                ++FPos;
            }
            String params;
            while (Peek() != u'$') {
                if (!params.empty()) params += u", ";
                params += Type();
            }
            ++FPos;
            String result = Type();
            return result + u" (" + conv + u"*)(" + params + u")";
        }
        case u'y': return Type() + u" __closure";
        case u't': {
            Char i = Next();
            std::size_t index = IsDigit(i) && i != u'0'        ? std::size_t(i - u'0')
                                : (i >= u'a' && i <= u'z') ? std::size_t(i - u'a' + 10)
                                                           : 0;
            if (index == 0 || index > FParams.size()) throw TBadInput{};
            return FParams[index - 1];
        }
        case u'C': {
            Char k = Next();
            if (k == u's') return u"char16_t";
            if (k == u'i') return u"char32_t";
            throw TBadInput{};
        }
        case u'b': return u"wchar_t";
        case u'c': return u"char";
        case u'd': return u"double";
        case u'e': return u"...";
        case u'f': return u"float";
        case u'g': return u"long double";
        case u'i': return u"int";
        case u'j': return u"long long";
        case u'l': return u"long";
        case u'o': return u"bool";
        case u's': return u"short";
        case u'v': return u"void";
        default: break;
        }
        if (!IsDigit(c)) throw TBadInput{};
        std::size_t n = std::size_t(c - u'0');
        while (IsDigit(Peek())) {
            n = n * 10 + std::size_t(Next() - u'0');
            if (n > kOutputMax) throw TBadInput{};
        }
        String name;
        for (std::size_t i = 0; i < n; ++i) {
            Char ch = Next();
            name += ch == u'@' ? String(u"::") : String(1, ch);
        }
        return name;
    }

    const String& FIn;
    bool FWithArguments;
    std::size_t FLimit;
    std::size_t FPos = 0;
    String FOut;
    Cardinal FKind = umkNone;
    String FLastClass;
    std::vector<String> FParams;
    int FDepth = 0;
    bool FBroken = false;
    std::ptrdiff_t FQualStart = -1, FQualEnd = -1, FNameStart = -1, FNameEnd = -1;
};

// Splits the demangler's output into the qualifier and procedure parts.
void SplitOutput(const TToolchainDemangler& d, String& qualifier, String& procedure)
{
    const String& out = d.Output();
    const auto size = static_cast<std::ptrdiff_t>(out.size());
    qualifier.clear();
    procedure.clear();
    if (d.NameStart() >= 0 && d.NameStart() <= size) {
        std::ptrdiff_t end = d.NameEnd() >= d.NameStart() ? d.NameEnd() : size;
        std::ptrdiff_t len = end - d.NameStart();
        procedure = len >= 1 && len <= std::ptrdiff_t(kSpanMax) ? out.substr(d.NameStart(), len)
                                                                : out.substr(d.NameStart());
    }
    if (d.QualEnd() >= 0 && d.QualStart() >= 0 && (d.NameStart() < 0 || d.QualEnd() <= d.NameStart()))
        qualifier = out.substr(d.QualStart(), d.QualEnd() - d.QualStart());
    if (qualifier.empty() || qualifier.size() > kSpanMax) {
        qualifier = Trim(out.substr(0, d.QualEnd() > 0 ? std::size_t(d.QualEnd()) : 0));
        std::size_t blank = qualifier.rfind(u' ');
        if (blank != String::npos) qualifier = qualifier.substr(blank + 1);
    }

    if (procedure.empty()) {
        String text = qualifier;
        if (!SplitByUnitPrefix(text, qualifier, procedure)) {
            std::size_t cut = CutPoint(text);
            if (cut == String::npos) {
                qualifier.clear();
                procedure = Trim(text);
            } else {
                qualifier = Trim(text.substr(0, cut));
                procedure = Trim(text.substr(cut + 2));
            }
        }
    } else if (!qualifier.empty()) {
        String q, p;
        if (SplitByUnitPrefix(qualifier + u"::" + procedure, q, p)) {
            qualifier = q;
            procedure = p;
        } else {
            std::size_t cut = CutPoint(qualifier);
            if (cut != String::npos) {
                procedure = qualifier.substr(cut + 2) + u"::" + procedure;
                qualifier.resize(cut);
            }
        }
    }
    if (qualifier.find(u'<') != String::npos) {
        std::size_t last = qualifier.rfind(u"::");
        if (last != String::npos) {
            procedure = qualifier.substr(last + 2) + u"::" + procedure;
            qualifier.resize(last);
        }
        if (qualifier.find(u'<') != String::npos) {
            procedure = qualifier + u"::" + procedure;
            qualifier.clear();
        }
    }
    auto endsWith = [](const String& s, StringView tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (!procedure.empty() && endsWith(out, u"::") && !endsWith(procedure, u"::")) procedure += u"::";
    if (qualifier.empty() && procedure.empty()) procedure = out;
}

Integer Classify(const String& name)
{
    if (name.empty()) return umNotMangled;
    Char c = name[0];
    if (c == u'?') return umDecorated;
    if (c == u'@') return umDemangled;
    if (IsLetter(c) || c == u'_') {
        // Whether it reads as one is the demangler's to say.
        if (name.size() >= 3 && name[0] == u'_' && name[1] == u'Z') return umItanium;
        return umNotMangled;
    }
    return umError;
}

// --- Itanium names ------------------------------------------------------------------------------


// A compiler's copy of a function carries a suffix of one or more groups
// of ".", letters and optionally ".", digits (".part.0", ".isra.0",
// ".cold", ".constprop.0").
bool IsCloneSuffix(StringView s)
{
    std::size_t i = 0;
    bool any = false;
    while (i < s.size()) {
        if (s[i] != u'.') return false;
        std::size_t j = ++i;
        while (i < s.size() && (IsLetter(s[i]) || s[i] == u'_')) ++i;
        if (i == j) return false;
        while (i < s.size() && s[i] == u'.' && i + 1 < s.size() && IsDigit(s[i + 1])) {
            ++i;
            while (i < s.size() && IsDigit(s[i])) ++i;
        }
        any = true;
    }
    return any;
}

// A mangled name never holds a dot of its own, so one left in a name the
// reader could not read is a clone's suffix: without it the name is the
// function the clone was made from, and no later step takes its dots for
// unit and class separators.
String WithoutCloneSuffix(const String& name)
{
    if (name.size() < 2 || name[0] != u'_' || name[1] != u'Z') return name;
    const std::size_t dot = name.find(u'.');
    if (dot == String::npos || !IsCloneSuffix(StringView(name).substr(dot))) return name;
    return name.substr(0, dot);
}

// The run time's demangler reads every Itanium name (templates, ABI tags,
// closures, local names, thunks) as the platform's tools do; what is left
// here is to take the function's name out of its answer: without the
// return type a template function's text opens with, and without the
// parameter list and the member qualifiers after it.
bool IsDemangledNameChar(Char c) { return IsLetter(c) || IsDigit(c) || c == u'_' || c == u'$'; }

// The symbols an operator's name may carry, longest first, so that
// "operator<<=" is not read as "operator<" and a bracket.
const char16_t* const kOperatorSymbols[] = {
    u"<<=", u">>=", u"->*", u"<=>", u"<<", u">>", u"<=", u">=", u"->", u"()", u"[]", u"==", u"!=", u"&&", u"||",
    u"++",  u"--",  u"+=",  u"-=",  u"*=", u"/=", u"%=", u"&=", u"|=", u"^=", u"<",  u">",  u"+",  u"-",  u"*",
    u"/",   u"%",   u"&",   u"|",   u"^",  u"~",  u"!",  u"=",  u",",
};

// The length of the keyword "operator" and its symbol at a position, 0
// where none starts there.
std::size_t OperatorAt(StringView text, std::size_t at)
{
    constexpr StringView kKeyword = u"operator";
    if (text.compare(at, kKeyword.size(), kKeyword) != 0) return 0;
    if (at > 0 && IsDemangledNameChar(text[at - 1])) return 0;
    std::size_t end = at + kKeyword.size();
    if (end < text.size() && IsDemangledNameChar(text[end])) return 0;
    for (const char16_t* symbol : kOperatorSymbols) {
        const StringView s(symbol);
        if (text.compare(end, s.size(), s) == 0) return end + s.size() - at;
    }
    return end - at;
}

} // namespace

std::vector<Integer> NameNestingLevels(StringView text)
{
    std::vector<Integer> levels(text.size(), 0);
    Integer depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (const std::size_t op = OperatorAt(text, i)) {
            // The keyword stays at its depth; its symbol is no bracket.
            for (std::size_t k = 0; k < op; ++k) levels[i + k] = k < 8 ? depth : -1;
            i += op - 1;
            continue;
        }
        const Char c = text[i];
        if (c == u')' || c == u'>' || c == u']' || c == u'}') depth = std::max<Integer>(0, depth - 1);
        levels[i] = depth;
        if (c == u'(' || c == u'<' || c == u'[' || c == u'{') ++depth;
    }
    return levels;
}

namespace {

// Most names of a report have neither brackets nor operators: every place
// of them is at the top, and no levels need counting.
bool AllTopLevel(StringView text)
{
    return text.find_first_of(u"(<[{") == StringView::npos && text.find(u"operator") == StringView::npos;
}

} // namespace

std::size_t FindTopLevel(StringView text, StringView what, std::size_t from)
{
    if (AllTopLevel(text)) {
        const std::size_t at = text.find(what, from);
        return at == StringView::npos ? String::npos : at;
    }
    const std::vector<Integer> levels = NameNestingLevels(text);
    for (std::size_t i = from; i + what.size() <= text.size(); ++i)
        if (levels[i] == 0 && text.compare(i, what.size(), what) == 0) return i;
    return String::npos;
}

String ReplaceTopLevel(StringView text, StringView what, StringView with)
{
    assert(!what.empty());
    if (AllTopLevel(text)) return StringReplace(text, what, with, rfReplaceAll);
    const std::vector<Integer> levels = NameNestingLevels(text);
    String out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (levels[i] == 0 && text.compare(i, what.size(), what) == 0) {
            out += with;
            i += what.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

namespace {

// What may follow a member function's parameter list, the blank before it.
const char16_t* const kQualifiers[] = {u" const", u" volatile", u" restrict", u" &&", u" &", u" noexcept",
                                       u" transaction_safe"};

// Whether a blank at `i` (at the top of the name) is one of the name's
// own: after the operator keyword ("operator new", a literal operator's
// "operator\"\" sv"), after an operator's symbol ("operator<< <char>"), or
// before a qualifier of the function a local name lies in
// ("Widget::f() const::{lambda()#1}").
bool IsBlankOfTheName(StringView text, const std::vector<Integer>& levels, std::size_t i)
{
    constexpr StringView kKeyword = u"operator";
    if (i >= kKeyword.size() && text.compare(i - kKeyword.size(), kKeyword.size(), kKeyword) == 0) return true;
    if (i >= 2 && text.compare(i - 2, 2, u"\"\"") == 0) return true;
    if (i > 0 && levels[i - 1] < 0) return true;
    return std::any_of(std::begin(kQualifiers), std::end(kQualifiers), [&](const char16_t* q) {
        const StringView s(q);
        return text.compare(i, s.size(), s) == 0 &&
               (i + s.size() == text.size() || !IsDemangledNameChar(text[i + s.size()]));
    });
}

// Whether a conversion operator's keyword starts at `at`: "operator"
// and a blank, where the blank does not open "new", "delete" or
// "co_await".
bool IsConversionAt(StringView text, std::size_t at)
{
    constexpr StringView kKeyword = u"operator";
    if (OperatorAt(text, at) != kKeyword.size()) return false;
    const StringView after = text.substr(at + kKeyword.size());
    return !after.empty() && after[0] == u' ' && after.substr(1, 3) != u"new" && after.substr(1, 6) != u"delete" &&
           after.substr(1, 8) != u"co_await";
}

// A function's name in the demangler's text. Its parameter list is the
// last "(" that follows a name (a letter, a template's ">", an ABI tag's
// "]", an operator's symbol) outside every template argument list, closure and array bound;
// brackets around it are a declarator's, for a function that returns a
// pointer or reference to a function or an array:
// "void (*f<int>(char const*))(int)", "char const (&g())[4]",
// "void (C::*&&h())()". The name runs back from there to the blank or
// pointer operator that ends the return type. A text with no such list
// (data, a name local to a function) stays whole.
String FunctionNameOf(const String& text)
{
    const std::vector<Integer> levels = NameNestingLevels(text);
    std::size_t open = String::npos, group = String::npos;
    {
        // The open brackets around a place, each with whether it is a
        // declarator's: one that follows neither a name nor a closing
        // bracket, as a parameter list and a function type's list do.
        std::vector<std::pair<std::size_t, bool>> stack;
        const auto allDeclarators = [&] {
            return std::all_of(stack.begin(), stack.end(), [](const auto& b) { return b.second; });
        };
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (levels[i] < 0) continue; // an operator's symbol
            if (IsConversionAt(text, i) && allDeclarators()) {
                // A conversion's type ("operator void (*)()") may hold
                // brackets of its own; its empty parameter list is the
                // last "()" at its level.
                std::size_t list = String::npos;
                for (std::size_t k = i; k + 1 < text.size(); ++k)
                    if (levels[k] == levels[i] && text[k] == u'(' && text[k + 1] == u')') list = k;
                if (list != String::npos) {
                    open = list;
                    group = stack.empty() ? String::npos : stack.back().first;
                    i = list + 1;
                    continue;
                }
            }
            const Char c = text[i];
            if (c == u'(' || c == u'<' || c == u'[' || c == u'{') {
                const Char before = i > 0 ? text[i - 1] : u' ';
                const bool afterName = i > 0 && (IsDemangledNameChar(before) || before == u'>' || before == u']' ||
                                                 levels[i - 1] < 0);
                const bool declarator = c == u'(' && !afterName && before != u')';
                if (c == u'(' && afterName && allDeclarators()) {
                    open = i;
                    group = stack.empty() ? String::npos : stack.back().first;
                }
                stack.emplace_back(i, declarator);
            } else if ((c == u')' || c == u'>' || c == u']' || c == u'}') && !stack.empty()) {
                stack.pop_back();
            }
        }
    }
    if (open == String::npos) return text;
    if (group == String::npos) {
        // Without a declarator's brackets only member qualifiers may follow
        // the parameter list; otherwise the text names something local to
        // the function.
        std::size_t close = String::npos;
        for (std::size_t i = open; i < text.size(); ++i)
            if (levels[i] == levels[open] && text[i] == u')') {
                close = i;
                break;
            }
        if (close == String::npos) return text;
        std::size_t at = close + 1;
        while (at < text.size()) {
            const std::size_t before = at;
            for (const char16_t* q : kQualifiers) {
                const StringView s(q);
                if (text.compare(at, s.size(), s) == 0 &&
                    (at + s.size() == text.size() || !IsDemangledNameChar(text[at + s.size()]))) {
                    at += s.size();
                    break;
                }
            }
            if (at == before) return text;
        }
    }
    const std::size_t from = group == String::npos ? 0 : group + 1;
    // A conversion's type ("operator int (*)()") runs to the parameter
    // list; the blank after the keyword of "operator new" is the name's.
    std::size_t conversion = String::npos;
    for (std::size_t i = from; i < open; ++i)
        if (levels[i] == levels[open] && OperatorAt(text, i)) conversion = IsConversionAt(text, i) ? i : String::npos;
    std::size_t start = from;
    for (std::size_t i = from; i < open; ++i) {
        if (levels[i] != levels[open]) continue;
        if (conversion != String::npos && i > conversion) break;
        const Char c = text[i];
        if ((c == u' ' && !IsBlankOfTheName(text, levels, i)) || c == u'*' || c == u'&') start = i + 1;
    }
    return text.substr(start, open - start);
}

// The special names (thunks, guard variables, tables, clones for
// transactions) name what they are for: their text is read whole.
bool IsItaniumSpecialName(StringView name) { return name.size() > 2 && (name[2] == u'T' || name[2] == u'G'); }

} // namespace

// --- the service ------------------------------------------------------------------------------

Integer UnmangleSymbol(const String& name, String& fullText, String& qualifier, bool withArguments,
                       Cardinal& kindAndFlags, String& procName)
{
    fullText.clear();
    qualifier.clear();
    procName.clear();
    kindAndFlags = 0;
    Integer code = Classify(name);
    if (code != umDemangled) return code;
    if (name.size() >= 255) return umError;
    // A name whose last part is all digits is no mangled name.
    std::size_t at = name.rfind(u'@');
    if (at + 1 < name.size() &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(at) + 1, name.end(), IsDigit))
        return umNotMangled;
    TToolchainDemangler d(name, withArguments);
    code = d.Run();
    kindAndFlags = d.Kind();
    if (code == umError) return code;
    SplitOutput(d, qualifier, procName);
    if (d.Broken()) d.Ellipsis();
    fullText = d.Output();
    return code;
}

bool DemangleItanium(const String& name, String& text)
{
    TLoggerOffInThread off;
    text.clear();
    if (name.size() < 3 || name[0] != u'_' || name[1] != u'Z') return false;
    // A symbol version ("@@GLIBCXX_3.4") follows the mangled name and is
    // no part of it; a clone's suffix names no other function.
    const std::size_t at = name.find(u'@');
    const String version = at == String::npos ? String() : name.substr(at);
    const String mangled = WithoutCloneSuffix(name.substr(0, at));
    std::string bytes;
    bytes.reserve(mangled.size());
    for (Char c : mangled) {
        if (c <= u' ' || c > u'~') return false;
        bytes += static_cast<char>(c);
    }
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(bytes.c_str(), nullptr, nullptr, &status),
                                                     &std::free);
    if (status != 0 || !out) return false;
    // Substitutions let a short name stand for a long text: a report line
    // is no place for more than this.
    constexpr std::size_t kMaxText = 16384;
    if (std::strlen(out.get()) > kMaxText) return false;
    const String full = Ascii(out.get());
    text = (IsItaniumSpecialName(mangled) ? full : FunctionNameOf(full)) + version;
    return true;
}

bool UnDecorateName(const String& name, String& text, Cardinal flags)
{
    text.clear();
    return UnDecorateSymbolNameW(name, text, 512, flags) != 0;
}

void UnmangleName(const String& name, String& unitOrClass, String& procedure)
{
    TLoggerOffInThread off;
    unitOrClass.clear();
    procedure.clear();
    String trimmed = Trim(name);
    String fullText, qualifier, procName;
    Cardinal kind = 0;
    Integer code = UnmangleSymbol(trimmed, fullText, qualifier, false, kind, procName);
    switch (code) {
    case umDemangled:
    case umCutShort:
        unitOrClass = UnmangleReplaceAll(qualifier, u"::", u".");
        procedure = UnmangleReplaceAll(procName, u"::", u".");
        if ((kind & umkKindMask) == umkConstructor) procedure += u".Create";
        if ((kind & umkKindMask) == umkDestructor) procedure += u".Destroy";
        return;
    case umDecorated: {
        String text;
        if (!UnDecorateName(trimmed, text, UNDNAME_NAME_ONLY)) {
            procedure = name;
            return;
        }
        text = UnmangleReplaceAll(text, u"::", u".");
        std::size_t dot = text.find(u'.', 1);
        if (dot == String::npos) {
            procedure = Trim(text);
        } else {
            unitOrClass = Trim(text.substr(0, dot));
            procedure = Trim(text.substr(dot + 1));
        }
        return;
    }
    case umItanium: {
        String text;
        if (DemangleItanium(trimmed, text)) procedure = Trim(text);
        else procedure = WithoutCloneSuffix(trimmed);
        return;
    }
    default: procedure = WithoutCloneSuffix(trimmed); return;
    }
}
