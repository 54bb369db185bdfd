// Connection-string parsing and writing. The text is read with the base
// lexer so that double-quoted values stay single lexems: a ";" or "=" inside
// them neither ends a pair nor splits a name from its value. An apostrophe
// is an ordinary character (passwords and user names hold them), except for
// a whole value in apostrophes, which older writers used for values with a
// ";". Blanks are kept as lexems so that a value keeps its inner spacing.
#include "framework/CRConnectionString.h"

#include "store/CRParser.h"

#include "rtl/Exceptions.h"
#include "rtl/StrUtils.h"

#include <cassert>
#include <utility>
#include <vector>

namespace {

// Codes of the base lexer's symbol table.
constexpr Integer symSemicolon = 17;
constexpr Integer symEquals = 19;

enum class TParamKind { Boolean, Integer };

// A key every connection understands: its spellings (the first is the one
// written, the other also read), the property code and the text of the
// default, which is not written.
struct TParamKey {
    StringView Name;
    StringView Alias;
    Integer Code;
    TParamKind Kind;
    const Char* Default;
};

// The order is the order of writing.
const TParamKey ParamKeys[] = {
    {u"Login Prompt", u"LoginPrompt", propLoginPrompt, TParamKind::Boolean, u"True"},
    {u"Pooling", u"", propPooling, TParamKind::Boolean, u"False"},
    {u"Connection LifeTime", u"ConnectionLifeTime", propConnectionLifetime, TParamKind::Integer, u"0"},
    {u"Max Pool Size", u"MaxPoolSize", propMaxPoolSize, TParamKind::Integer, u"100"},
    {u"Min Pool Size", u"MinPoolSize", propMinPoolSize, TParamKind::Integer, u"0"},
    {u"Validate Connection", u"ValidateConnection", propValidateConnection, TParamKind::Boolean, u"False"},
};

// Read so that old strings still apply, but it sets nothing.
constexpr StringView IgnoredKey = u"Persist Security Info";

// The base lexer with the double quote as its only string quote.
class TConnStrPairLexer : public TParser {
public:
    explicit TConnStrPairLexer(const String& Text) : TParser(Text) {}

protected:
    bool IsStringQuote(Char C) override { return C == u'"'; }
};

bool IsConnStrBlank(Char C)
{
    return C == u' ' || C == u'\t' || C == u'\r' || C == u'\n';
}

// Where a value that starts at From is one whole text in apostrophes (an
// older writer's quoting): the index of its closing apostrophe, else npos.
// The closing apostrophe is the first one followed by nothing but blanks up
// to a ";" or the end, so "o'brien" or "'a'b" stay plain text.
size_t ConnStrApostropheValueEnd(const String& Text, size_t From)
{
    size_t I = From;
    while (I < Text.size() && IsConnStrBlank(Text[I]))
        ++I;
    if (I >= Text.size() || Text[I] != u'\'')
        return String::npos;
    for (size_t Close = Text.find(u'\'', I + 1); Close != String::npos; Close = Text.find(u'\'', Close + 1)) {
        size_t After = Close + 1;
        while (After < Text.size() && IsConnStrBlank(Text[After]))
            ++After;
        if (After == Text.size() || Text[After] == u';')
            return Close;
    }
    return String::npos;
}

} // namespace

// ---------------------------------------------------------------------------
// TCustomConnectionStringBuilder

TCustomConnectionStringBuilder::TCustomConnectionStringBuilder(TGetConnectionStringParamMethod GetPropMethod,
                                                               TSetConnectionStringParamMethod SetPropMethod)
    : FGetPropMethod(std::move(GetPropMethod)), FSetPropMethod(std::move(SetPropMethod))
{
}

Variant TCustomConnectionStringBuilder::GetProp(Integer PropName) const
{
    assert(FGetPropMethod);
    return FGetPropMethod(PropName);
}

void TCustomConnectionStringBuilder::SetProp(Integer PropName, const Variant& PropValue) const
{
    assert(FSetPropMethod);
    FSetPropMethod(PropName, PropValue);
}

String TCustomConnectionStringBuilder::GetConnectionString()
{
    String result;
    WriteParams(result);
    return result;
}

void TCustomConnectionStringBuilder::SetConnectionString(const String& Value)
{
    const String previous = GetConnectionString();
    if (Value == previous)
        return;
    try {
        InitOptions();
        ParseConnectionString(Value);
    } catch (...) {
        // Pairs before the bad one were applied already; the caller must not
        // be left with half a configuration. The previous text was written
        // by this builder, so it reads back; were it ever to fail, the
        // error the caller needs to see is still the first one.
        try {
            InitOptions();
            ParseConnectionString(previous);
        } catch (...) {
        }
        throw;
    }
}

void TCustomConnectionStringBuilder::CheckParamValue(const String&, const String&, bool) {}

void TCustomConnectionStringBuilder::UpdateOptions() {}

void TCustomConnectionStringBuilder::ParseConnectionString(const String& Value)
{
    const String text = Trim(Value);
    TConnStrPairLexer parser(text);
    parser.SetOmitBlank(false);
    parser.SetQuotedString(true);
    // "//" is no comment here: it begins paths and URLs in values.
    parser.SetOmitInlineComment(true);
    // Keyword lexems must keep their letters as written.
    parser.SetUppered(false);

    std::vector<String> seen;
    String St;
    Integer code = parser.GetNext(St);
    while (code != lcEnd) {
        String name;
        while (code != lcEnd && code != symEquals && code != symSemicolon) {
            name += St;
            code = parser.GetNext(St);
        }
        name = Trim(name);
        if (code != symEquals) {
            // An empty piece (";;", a trailing ";") is allowed. A name
            // without "=" is refused: reading on would take the next pair
            // as its value.
            if (!name.empty())
                throw Exception(u"Connection parameter value missing: %s", {name});
            if (code == symSemicolon)
                code = parser.GetNext(St);
            continue;
        }
        if (name.empty())
            throw Exception(u"Connection parameter name missing");

        String value;
        // Lexems up to the closing apostrophe of an older writer's quoted
        // value belong to the value even where they are ";".
        const size_t apostropheEnd = ConnStrApostropheValueEnd(text, static_cast<size_t>(parser.CurrPos()));
        code = parser.GetNext(St);
        while (code != lcEnd && apostropheEnd != String::npos &&
               static_cast<size_t>(parser.CurrPos()) <= apostropheEnd + 1) {
            value += St;
            code = parser.GetNext(St);
        }
        while (code != lcEnd && code != symSemicolon) {
            value += St;
            code = parser.GetNext(St);
        }
        if (code == symSemicolon)
            code = parser.GetNext(St);
        value = Trim(value);
        bool quoted = false;
        if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"') {
            value = Trim(StringView(value).substr(1, value.size() - 2));
            quoted = true;
        }

        CheckParamValue(name, value, quoted);
        for (const String& earlier : seen)
            if (SameText(earlier, name))
                throw Exception(u"Connection parameter cannot be added twice: %s", {name});
        seen.push_back(name);
        if (!ReadParam(name, value))
            throw Exception(u"Connection parameter name is unknown: %s", {name});
    }
    UpdateOptions();
}

bool TCustomConnectionStringBuilder::MatchParamName(std::initializer_list<StringView> Names, StringView Name)
{
    for (StringView candidate : Names)
        if (SameText(candidate, Name))
            return true;
    return false;
}

void TCustomConnectionStringBuilder::WriteParamIfNotDefault(String& S, const String& Name, const String& Default,
                                                            const String& Value)
{
    if (Value != Default)
        AppendParam(S, Name + u"=" + Value);
}

void TCustomConnectionStringBuilder::AppendParam(String& S, const String& Text)
{
    if (Text.empty())
        return;
    if (!S.empty())
        S += u';';
    S += Text;
}

// ---------------------------------------------------------------------------
// TConnectionStringBuilder

void TConnectionStringBuilder::InitOptions()
{
    for (const TParamKey& key : ParamKeys) {
        if (key.Kind == TParamKind::Boolean)
            SetProp(key.Code, StrToBool(key.Default));
        else
            SetProp(key.Code, StrToInt(key.Default));
    }
}

bool TConnectionStringBuilder::ReadParam(const String& Name, const String& Value)
{
    for (const TParamKey& key : ParamKeys) {
        // Names are never empty, so an empty alias matches nothing.
        if (!MatchParamName({key.Name, key.Alias}, Name))
            continue;
        if (key.Kind == TParamKind::Boolean)
            SetProp(key.Code, StrToBool(Value));
        else
            SetProp(key.Code, StrToInt(Value));
        return true;
    }
    return SameText(Name, IgnoredKey);
}

void TConnectionStringBuilder::WriteParams(String& Value)
{
    for (const TParamKey& key : ParamKeys) {
        const Variant v = GetProp(key.Code);
        const String text = key.Kind == TParamKind::Boolean ? BoolToStr(v.AsBoolean(), true) : IntToStr(v.AsInteger());
        WriteParamIfNotDefault(Value, String(key.Name), key.Default, text);
    }
}
