// XML pull reader, XML writer and stream writer (see CRXml.h).
//
// Reader positions are 0-based indexes into FWindow. A scan never gives back
// text before FActualPosition, so over a stream everything before it can be
// dropped; the window then holds the block under the scan position plus what
// a search had to load beyond it.
#include "store/CRXml.h"
#include "store/StoreHelpers.h"

#include "rtl/Exceptions.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <cassert>
#include <memory>
#include <string_view>
#include <utility>

namespace {

constexpr Integer xmlColon = 16;
constexpr Integer xmlEquals = 19;

const TIntValueStringList* XmlSymbolLexems()
{
    static const std::unique_ptr<TIntValueStringList> table = [] {
        auto t = std::make_unique<TIntValueStringList>();
        t->Add(u":", xmlColon);
        t->Add(u"=", xmlEquals);
        t->Sort();
        return t;
    }();
    return table.get();
}

const TSymbolChars& XmlSymbolChars()
{
    static const TSymbolChars chars = SymbolCharsOf(XmlSymbolLexems());
    return chars;
}

const TIntValueStringList* XmlKeywordLexems()
{
    static const std::unique_ptr<TIntValueStringList> table = [] {
        auto t = std::make_unique<TIntValueStringList>();
        t->Sort();
        return t;
    }();
    return table.get();
}

// Built when the module starts, like the lexer's own tables.
[[maybe_unused]] const bool XmlTablesBuilt = (XmlSymbolChars(), XmlKeywordLexems(), true);

inline bool IsBlank(Char C)
{
    return C <= u' ';
}

// The references the reader decodes. "&#x39;" is the digit nine; the three
// others that give a single quote are the typographic quote and dash of the
// Windows code page, which older writers put in for an apostrophe.
struct XmlReference {
    StringView Text;
    Char Replacement;
};
constexpr XmlReference XmlReferences[] = {
    {u"&#x27;", u'\''}, {u"&#x39;", u'9'}, {u"&#x92;", u'\''}, {u"&#x96;", u'\''}, {u"&#x22;", u'"'},
    {u"&#x3c;", u'<'},  {u"&#x3e;", u'>'}, {u"&quot;", u'"'},  {u"&gt;", u'>'},    {u"&lt;", u'<'},
    {u"&#13;", u'\r'},  {u"&#10;", u'\n'}, {u"&#9;", u'\t'},   {u"&#x26;", u'&'},  {u"&amp;", u'&'},
};

// XML 1.0 carries neither the C0 controls other than tab, LF and CR, nor
// U+FFFE and U+FFFF, nor a surrogate without its partner - not even as
// character references. Our writers put such a code unit in as the text
// "&amp;#x" hex ";", which a parser reads as the harmless text "&#x..;" and
// our reader turns back into the code unit. No text of ours can be confused
// with it: the writers escape every "&" as "&#x26;", never as "&amp;".
constexpr StringView XmlUncarriedPrefix = u"&amp;#x";

inline bool XmlCannotCarry(Char C)
{
    return (C < 0x20 && C != u'\t' && C != u'\n' && C != u'\r') || C == 0xFFFE || C == 0xFFFF;
}

inline bool IsHighSurrogateUnit(Char C) { return C >= 0xD800 && C <= 0xDBFF; }
inline bool IsLowSurrogateUnit(Char C) { return C >= 0xDC00 && C <= 0xDFFF; }

// At S[I], "&amp;#x" hex ";" naming a code unit XML cannot carry: decodes it
// into Unit and answers the length of the reference; 0 for anything else.
std::size_t XmlUncarriedReference(StringView S, std::size_t I, Char& Unit)
{
    if (S.compare(I, XmlUncarriedPrefix.size(), XmlUncarriedPrefix) != 0)
        return 0;
    std::size_t j = I + XmlUncarriedPrefix.size();
    unsigned value = 0;
    std::size_t digits = 0;
    for (; j < S.size() && digits < 4; ++j, ++digits) {
        const Char c = S[j];
        unsigned d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            break;
        value = value * 16 + d;
    }
    if (digits == 0 || j >= S.size() || S[j] != u';')
        return 0;
    const Char c = static_cast<Char>(value);
    if (!XmlCannotCarry(c) && !IsHighSurrogateUnit(c) && !IsLowSurrogateUnit(c))
        return 0;
    Unit = c;
    return j + 1 - I;
}

void AppendXmlUncarried(String& R, Char C)
{
    static constexpr Char digits[] = u"0123456789abcdef";
    R.append(XmlUncarriedPrefix);
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned d = (C >> shift) & 15u;
        if (d != 0 || started || shift == 0) {
            R += digits[d];
            started = true;
        }
    }
    R += u';';
}

} // namespace

// ---------------------------------------------------------------------------
// Escaping

String XmlUnescape(const String& S)
{
    if (S.find(u'&') == String::npos)
        return S;
    String r;
    r.reserve(S.size());
    const StringView s(S);
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == u'&') {
            Char unit;
            if (const std::size_t n = XmlUncarriedReference(s, i, unit)) {
                r += unit;
                i += n;
                continue;
            }
            bool decoded = false;
            for (const XmlReference& ref : XmlReferences) {
                if (s.compare(i, ref.Text.size(), ref.Text) == 0) {
                    r += ref.Replacement;
                    i += ref.Text.size();
                    decoded = true;
                    break;
                }
            }
            if (decoded)
                continue;
        }
        r += s[i++];
    }
    return r;
}

String XmlEscape(const String& S)
{
    String r;
    r.reserve(S.size());
    for (std::size_t i = 0; i < S.size(); ++i) {
        const Char c = S[i];
        switch (c) {
        case u'&': r += u"&#x26;"; break;
        case u'\'': r += u"&#x27;"; break;
        case u'"': r += u"&#x22;"; break;
        case u'<': r += u"&#x3c;"; break;
        case u'>': r += u"&#x3e;"; break;
        default:
            if (IsHighSurrogateUnit(c) && i + 1 < S.size() && IsLowSurrogateUnit(S[i + 1])) {
                r += c;
                r += S[++i];
            }
            else if (XmlCannotCarry(c) || IsHighSurrogateUnit(c) || IsLowSurrogateUnit(c))
                AppendXmlUncarried(r, c);
            else
                r += c;
            break;
        }
    }
    return r;
}

// ---------------------------------------------------------------------------
// TXmlParser

TXmlParser::TXmlParser(const String& Text) : TParser(Text)
{
    TXmlParser::InitParser();
}

void TXmlParser::InitParser()
{
    TParser::InitParser();
    FSymbolLexems = XmlSymbolLexems();
    FSymbolChars = XmlSymbolChars();
    FKeywordLexems = XmlKeywordLexems();
    FOmitKeywords = true;
}

bool TXmlParser::IsAlpha(Char C)
{
    return TParser::IsAlpha(C) || C == u'-' || C == u'.';
}

Integer TXmlParser::GetNextIdent(String& Lexem)
{
    const Integer code = GetNextToken();
    if (code == lcIdent || code == lcString)
        Lexem = GetLexem();
    else
        Lexem.clear();
    return code;
}

// ---------------------------------------------------------------------------
// XmlTextReader: blocks and scanning

XmlTextReader::XmlTextReader(TStream* Stream) : FStream(Stream)
{
    if (FStream == nullptr) {
        FStreamDone = true;
        return;
    }
    FTmpBlock.resize(StreamBlockSize);
    const Int64 start = FStream->GetPosition();
    FFullSize = FStream->GetSize() - start;
    LoadBlock();
}

XmlTextReader::XmlTextReader(const String& Str) : FWindow(Str), FStreamDone(true)
{
    FFullSize = static_cast<Int64>(Str.size());
    FStreamPosition = FFullSize;
}

XmlTextReader::~XmlTextReader() = default;

bool XmlTextReader::LoadBlock()
{
    if (FStream == nullptr || FStreamDone)
        return false;
    const Integer n = FStream->Read(FTmpBlock.data(), StreamBlockSize);
    if (n < 0)
        throw EReadError(u"Stream read error");
    if (n == 0) {
        FStreamDone = true;
        if (FCarry.empty())
            return false;
        // An unfinished character at the very end.
        FWindow += UTF8ToString(std::string_view(reinterpret_cast<const char*>(FCarry.data()), FCarry.size()));
        FCarry.clear();
        return true;
    }
    FLastBlockSize = n;
    FStreamPosition += n;
    FCarry.insert(FCarry.end(), FTmpBlock.begin(), FTmpBlock.begin() + n);
    const std::size_t whole = FCarry.size() - Utf8TailToCarry(FCarry);
    FWindow += UTF8ToString(std::string_view(reinterpret_cast<const char*>(FCarry.data()), whole));
    FCarry.erase(FCarry.begin(), FCarry.begin() + static_cast<std::ptrdiff_t>(whole));
    return true;
}

bool XmlTextReader::HasChar(std::size_t Index)
{
    while (Index >= FWindow.size())
        if (!LoadBlock())
            return false;
    return true;
}

bool XmlTextReader::GetEof() const
{
    return FActualPosition >= FWindow.size() && FCarry.empty() &&
           (FStream == nullptr || FStreamDone || FStreamPosition >= FFullSize);
}

void XmlTextReader::DropUsedText()
{
    if (FStream != nullptr && FActualPosition >= static_cast<std::size_t>(StreamBlockSize)) {
        FWindowOffset += static_cast<Int64>(FActualPosition);
        FWindow.erase(0, FActualPosition);
        FActualPosition = 0;
    }
}

void XmlTextReader::SkipToEnd()
{
    do {
        FWindowOffset += static_cast<Int64>(FWindow.size());
        FWindow.clear();
    } while (LoadBlock());
    FActualPosition = 0;
}

// The first occurrence of S at or after From, loading blocks as needed;
// npos when the text ends first. With Consume the text scanned without a
// match is dropped as the search goes, so that skipping a long stretch of a
// stream does not hold it all.
std::size_t XmlTextReader::Find(const String& S, std::size_t From, bool Consume)
{
    assert(!S.empty());
    assert(!Consume || From == FActualPosition);
    std::size_t start = From;
    for (;;) {
        const std::size_t p = FWindow.find(S, start);
        if (p != String::npos)
            return p;
        // A match may still begin in the last S.size() - 1 characters.
        std::size_t next = FWindow.size() >= S.size() ? FWindow.size() - S.size() + 1 : 0;
        if (next < start)
            next = start;
        if (Consume && FStream != nullptr && next > 0 && next <= FWindow.size()) {
            FWindowOffset += static_cast<Int64>(next);
            FWindow.erase(0, next);
            FActualPosition = 0;
            next = 0;
        }
        if (!LoadBlock())
            return String::npos;
        start = next;
    }
}

// The start of the first end tag "</" + AName + optional blanks + ">" at or
// after From, npos when there is none.
//
// The last answer for each of a few names is kept: texts of nested elements
// of one name, or of elements repeated without their end tags, would
// otherwise each search the same stretch again, and reading would grow with
// the square of the text.
std::size_t XmlTextReader::FindEndTag(const String& AName, std::size_t From)
{
    const Int64 from = FWindowOffset + static_cast<Int64>(From);
    const auto known = FEndTags.find(AName);
    if (known != FEndTags.end()) {
        const TEndTagSearch& e = known->second;
        if (from >= e.From && (e.At < 0 || from <= e.At))
            return e.At < 0 ? String::npos : static_cast<std::size_t>(e.At - FWindowOffset);
    }

    const String open = u"</" + AName;
    std::size_t found = String::npos;
    for (std::size_t start = From;;) {
        const std::size_t p = Find(open, start, false);
        if (p == String::npos)
            break;
        std::size_t i = p + open.size();
        while (HasChar(i) && IsBlank(FWindow[i]))
            ++i;
        if (HasChar(i) && FWindow[i] == u'>') {
            found = p;
            break;
        }
        start = p + 1;
    }
    if (FEndTags.size() >= MaxEndTagSearches && known == FEndTags.end())
        FEndTags.clear();
    FEndTags[AName] = {from, found == String::npos ? -1 : FWindowOffset + static_cast<Int64>(found)};
    return found;
}

bool XmlTextReader::MatchText(const String& S)
{
    if (S.empty())
        return true;
    if (!HasChar(FActualPosition + S.size() - 1))
        return false;
    if (FWindow.compare(FActualPosition, S.size(), S) != 0)
        return false;
    FActualPosition += S.size();
    return true;
}

bool XmlTextReader::FindText(const String& S)
{
    const std::size_t p = Find(S, FActualPosition, true);
    if (p == String::npos) {
        SkipToEnd();
        return false;
    }
    FActualPosition = p + S.size();
    return true;
}

// Text from the scan position to the next S plus Extra characters of it;
// the scan position moves to the start of S, which stays unread. Not found:
// false, empty Text, nothing moves.
bool XmlTextReader::ReadTo(const String& S, String& Text, std::size_t Extra)
{
    const std::size_t p = Find(S, FActualPosition, false);
    if (p == String::npos) {
        Text.clear();
        return false;
    }
    Text = FWindow.substr(FActualPosition, p - FActualPosition + Extra);
    FActualPosition = p;
    return true;
}

// Whether a non-blank character comes between the ">" of the start tag under
// the scan position and the next "<".
bool XmlTextReader::IsTextAhead()
{
    for (std::size_t i = FActualPosition + 1; HasChar(i); ++i) {
        const Char c = FWindow[i];
        if (c == u'<')
            return false;
        if (!IsBlank(c))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// XmlTextReader: nodes

bool XmlTextReader::Read()
{
    FAttrNames.clear();
    FAttrPrefix.clear();
    FAttrValues.clear();

    if (FState == XmlReadState::Initial || FState == XmlReadState::Interactive) {
        DropUsedText();
        const bool afterStartTag = FAfterStartTag;
        FAfterStartTag = false;
        if (afterStartTag && IsTextAhead()) {
            FNodeType = ntText;
        } else {
            if (!FindText(u"<"))
                return false;
            if (MatchText(u"?"))
                FNodeType = ntDeclaration;
            else if (MatchText(u"!--"))
                FNodeType = ntComment;
            else if (MatchText(u"!DOCTYPE"))
                FNodeType = ntDocumentType;
            else if (MatchText(u"/"))
                FNodeType = ntEndElement;
            else
                FNodeType = ntElement;
        }
        FState = XmlReadState::Interactive;
    }

    FName.clear();
    FValue.clear();
    FPrefix.clear();
    switch (FNodeType) {
    case ntElement: return ReadElement();
    case ntEndElement: return ReadEndElement();
    case ntComment: ReadComment(); return true;
    case ntDeclaration: ReadDeclaration(); return true;
    case ntDocumentType: ReadDocumentType(); return true;
    case ntText: ReadText(); return true;
    default: FState = XmlReadState::Error; return false;
    }
}

bool XmlTextReader::ReadElement()
{
    String s;
    if (!ReadTo(u">", s, 1)) {
        // No ">" follows, so no later tag can be complete either.
        SkipToEnd();
        return false;
    }
    std::size_t blank = 0;
    while (blank < s.size() && !IsBlank(s[blank]))
        ++blank;
    const bool hasBlank = blank < s.size();
    String name = Trim(StringView(s).substr(0, hasBlank ? blank : s.size() - 1));
    bool closed = s.size() >= 2 && s[s.size() - 2] == u'/';
    if (!name.empty() && name.back() == u'/') {
        name.pop_back();
        closed = true;
    }
    FName = name;
    FCurrElementName = name;
    FCurrElementClosed = closed;
    FAfterStartTag = true;
    if (hasBlank)
        ParseAttributes(s.substr(blank));
    return true;
}

bool XmlTextReader::ReadEndElement()
{
    String s;
    if (!ReadTo(u">", s, 0)) {
        SkipToEnd();
        return false;
    }
    FName = Trim(s);
    return true;
}

void XmlTextReader::ReadComment()
{
    String s;
    if (!ReadTo(u"-->", s, 0)) {
        FState = XmlReadState::Error;
        throw XmlException(u"Invalid comment tag");
    }
    FValue = Trim(s);
}

// "<?name text?>": the name runs to the first blank or to the "?>".
void XmlTextReader::ReadDeclaration()
{
    String s;
    if (!ReadTo(u"?>", s, 0)) {
        FState = XmlReadState::Error;
        throw XmlException(u"Invalid declaration tag");
    }
    std::size_t blank = 0;
    while (blank < s.size() && !IsBlank(s[blank]))
        ++blank;
    FName = Trim(StringView(s).substr(0, blank));
    FValue = Trim(StringView(s).substr(blank));
}

// "<!DOCTYPE name ...>" or "<!DOCTYPE name ... [subset]>": Name is the text
// before the ">" or the "[", Value the internal subset. The scan position
// ends on the closing ">", so that no declaration of the subset is read as
// a node of the document.
void XmlTextReader::ReadDocumentType()
{
    const std::size_t from = FActualPosition;
    std::size_t p = from;
    while (HasChar(p) && FWindow[p] != u'>' && FWindow[p] != u'[')
        ++p;
    if (!HasChar(p)) {
        FState = XmlReadState::Error;
        throw XmlException(u"Invalid Document type tag");
    }
    FName = Trim(StringView(FWindow).substr(from, p - from));
    if (FWindow[p] == u'>') {
        FActualPosition = p;
        return;
    }
    // The subset ends at a "]" followed by blanks and ">".
    const std::size_t subset = p + 1;
    for (std::size_t start = subset;;) {
        const std::size_t q = Find(u"]", start, false);
        if (q == String::npos) {
            FName.clear();
            FState = XmlReadState::Error;
            throw XmlException(u"Invalid Document type tag");
        }
        std::size_t i = q + 1;
        while (HasChar(i) && IsBlank(FWindow[i]))
            ++i;
        if (HasChar(i) && FWindow[i] == u'>') {
            FValue = Trim(StringView(FWindow).substr(subset, q - subset));
            FActualPosition = i;
            return;
        }
        start = q + 1;
    }
}

// The text of the element whose start tag was just read: up to its end tag,
// or, when the tag closed itself or its end tag never comes, up to the next
// tag. The scan position moves to where the text ends.
void XmlTextReader::ReadText()
{
    assert(FActualPosition < FWindow.size() && FWindow[FActualPosition] == u'>');
    const std::size_t from = FActualPosition + 1;
    std::size_t stop = String::npos;
    if (!FCurrElementClosed)
        stop = FindEndTag(FCurrElementName, from);
    if (stop == String::npos) {
        stop = Find(u"<", from, false);
        if (stop == String::npos)
            stop = FWindow.size(); // the search loaded the rest of the text
    }
    FValue = XmlUnescape(Trim(StringView(FWindow).substr(from, stop - from)));
    FActualPosition = stop;
}

void XmlTextReader::ParseAttributes(const String& S)
{
    TXmlParser parser(S);
    String lexem;
    // The lexer's own error (a character it has no class for) is malformed
    // XML to the reader's callers.
    auto next = [&]() -> Integer {
        try {
            return parser.GetNextIdent(lexem);
        } catch (const XmlException&) {
            throw;
        } catch (const Exception&) {
            throw XmlException(u"Invalid XML");
        }
    };

    std::vector<String> names, prefixes, values;
    Integer code = next();
    while (code != lcEnd) {
        if (code != lcIdent) {
            code = next();
            continue;
        }
        String name = lexem;
        String prefix;
        String value;
        code = next();
        while (code == lcIdent) { // a name without a value gives way to the next
            name = lexem;
            code = next();
        }
        if (code == xmlColon) {
            code = next();
            if (code != lcIdent)
                throw XmlException(u"Invalid XML");
            prefix = name;
            name = prefix + u":" + lexem;
            code = next();
        }
        if (code == xmlEquals) {
            code = next();
            if (code != lcIdent && code != lcString)
                throw XmlException(u"Invalid XML");
            value = XmlUnescape(lexem);
            code = next();
        }
        names.push_back(std::move(name));
        prefixes.push_back(std::move(prefix));
        values.push_back(std::move(value));
    }
    FAttrNames = std::move(names);
    FAttrPrefix = std::move(prefixes);
    FAttrValues = std::move(values);
}

// ---------------------------------------------------------------------------
// XmlTextReader: attributes

void XmlTextReader::MoveToAttribute(Integer i)
{
    if (i < 0 || i >= GetAttributeCount())
        throw XmlException(u"Attribute not found (%d)", {i});
    const auto k = static_cast<std::size_t>(i);
    FName = FAttrNames[k];
    FValue = FAttrValues[k];
    FPrefix = FAttrPrefix[k];
}

bool XmlTextReader::MoveToAttribute(const String& AName)
{
    for (std::size_t k = 0; k < FAttrNames.size(); ++k) {
        if (FAttrNames[k] == AName) {
            MoveToAttribute(static_cast<Integer>(k));
            return true;
        }
    }
    return false;
}

String XmlTextReader::GetItems(Integer Index) const
{
    if (Index < 0 || Index >= GetAttributeCount())
        throw EStringListError(u"List index out of bounds (%d)", {Index});
    return FAttrValues[static_cast<std::size_t>(Index)];
}

String XmlTextReader::GetItems(const String& AttrName) const
{
    for (std::size_t k = 0; k < FAttrNames.size(); ++k)
        if (FAttrNames[k] == AttrName)
            return FAttrValues[k];
    return GetItems(-1);
}

// ---------------------------------------------------------------------------
// StreamWriter

StreamWriter::StreamWriter(const String& Path, bool Append) : FReleaseStream(true), FEncoding(Encoding::Default())
{
    std::unique_ptr<TFileStream> file;
    if (Append && FileExists(Path)) {
        file = std::make_unique<TFileStream>(Path, fmOpenWrite);
        file->Seek(0, soEnd);
    } else {
        file = std::make_unique<TFileStream>(Path, fmCreate);
    }
    FStream = file.release();
}

StreamWriter::StreamWriter(TStream* Output, Encoding* AEncoding)
    : FStream(Output), FReleaseStream(false), FEncoding(AEncoding != nullptr ? AEncoding : Encoding::Default())
{
}

StreamWriter::~StreamWriter()
{
    if (FReleaseStream)
        delete FStream;
}

void StreamWriter::Write(const String& Value)
{
    if (Value.empty())
        return;
    const TBytes bytes = FEncoding->GetBytes(Value);
    if (!bytes.empty())
        FStream->WriteBuffer(bytes.data(), static_cast<Integer>(bytes.size()));
}

void StreamWriter::WriteLine(const String& Value)
{
    Write(Value + u"\r\n");
}

// ---------------------------------------------------------------------------
// XmlTextWriter

XmlTextWriter::XmlTextWriter(StreamWriter* W) : FWriter(W)
{
    assert(W != nullptr);
}

XmlTextWriter::~XmlTextWriter() = default;

void XmlTextWriter::Close()
{
    FlushText();
}

String XmlTextWriter::Indent() const
{
    if (FFormatting != fmtIndented || FDepth <= 0 || FIndentation <= 0)
        return String();
    return String(static_cast<std::size_t>(FDepth) * static_cast<std::size_t>(FIndentation), FIndentChar);
}

String XmlTextWriter::Quoted(const String& S) const
{
    return FQuoteChar + XmlEscape(S) + FQuoteChar;
}

void XmlTextWriter::CloseStartTag()
{
    if (FWriteState != wsAttribute && FWriteState != wsElement)
        return;
    assert(!FPosStack.empty());
    FPosStack.pop_back();
    while (!FText.empty() && FText.back() <= u' ')
        FText.pop_back();
    FText += u'>';
}

void XmlTextWriter::FlushText()
{
    if (FText.empty())
        return;
    // Emptied first: text the stream refused is not offered again.
    const String text = std::move(FText);
    FText.clear();
    FWriter->Write(text);
}

void XmlTextWriter::WriteStartElement(const String& LocalName)
{
    WriteStartElement(String(), LocalName, String());
}

void XmlTextWriter::WriteStartElement(const String& LocalName, const String& Ns)
{
    WriteStartElement(String(), LocalName, Ns);
}

void XmlTextWriter::WriteStartElement(const String& Prefix, const String& LocalName, const String& Ns)
{
    if (!Prefix.empty() && Ns.empty())
        throw XmlException(u"Cannot use a prefix with an empty namespace.");
    const XmlWriteState state = FWriteState;
    CloseStartTag();
    if (state == wsContent)
        FlushText();
    if (FDepth > 0)
        FText += u"\r\n";
    FText += Indent();
    FText += u'<';
    const String name = Prefix.empty() ? LocalName : Prefix + u":" + LocalName;
    FText += name;
    if (!Ns.empty()) {
        if (!Prefix.empty())
            FText += u" xmlns:" + Prefix + u"=" + Quoted(Ns);
        else
            FText += u" xmlns=" + Quoted(Ns);
    }
    FPosStack.push_back(FText.size());
    ++FDepth;
    FTagStack.push_back(name);
    FWriteState = wsElement;
}

void XmlTextWriter::WriteAttributeString(const String& LocalName, const String& Value)
{
    WriteAttributeString(String(), LocalName, Value, String());
}

void XmlTextWriter::WriteAttributeString(const String& Prefix, const String& LocalName, const String& Value,
                                         const String& Ns)
{
    if (FWriteState != wsAttribute && FWriteState != wsElement)
        throw XmlException(u"Token WriteAttributeString in state Content would result in an invalid XML document.");
    if (!Prefix.empty() && Ns.empty())
        throw XmlException(u"Cannot use a prefix with an empty namespace.");
    assert(!FPosStack.empty() && FPosStack.back() <= FText.size());
    const std::size_t pos = FPosStack.back();
    FPosStack.pop_back();
    String attr = u" ";
    if (!Prefix.empty())
        attr += Prefix + u":";
    attr += LocalName + u"=" + Quoted(Value);
    // An attribute without a prefix belongs to no namespace, so there is
    // nothing to declare for it.
    if (!Ns.empty() && !Prefix.empty())
        attr += u" xmlns:" + Prefix + u"=" + Quoted(Ns);
    FText.insert(pos, attr);
    FPosStack.push_back(pos + attr.size());
    FWriteState = wsAttribute;
}

void XmlTextWriter::WriteString(const String& Text)
{
    CloseStartTag();
    FText += Text;
    FWriteState = wsContent;
}

void XmlTextWriter::WriteElementString(const String& LocalName, const String& Value)
{
    WriteElementString(LocalName, String(), Value);
}

void XmlTextWriter::WriteElementString(const String& LocalName, const String& Ns, const String& Value)
{
    const Integer depth = FDepth;
    if (FWriteState == wsElement)
        ++FDepth;
    CloseStartTag();
    FText += u"\r\n";
    FText += Indent();
    FText += u"<" + LocalName;
    if (!Ns.empty())
        FText += u" xmlns=" + Quoted(Ns);
    FText += u'>';
    if (!Value.empty())
        FText += XmlEscape(Value);
    FText += u"</" + LocalName + u">";
    FDepth = depth;
    FWriteState = wsContent;
    FlushText();
}

void XmlTextWriter::WriteEndElement()
{
    if (FTagStack.empty())
        throw XmlException(u"There was no XML start tag open.");
    --FDepth;
    if (FWriteState == wsAttribute) {
        FText += u" />";
        FTagStack.pop_back();
        assert(!FPosStack.empty());
        FPosStack.pop_back();
        FWriteState = wsContent;
    } else {
        EndElementInFull();
    }
    FlushText();
}

void XmlTextWriter::WriteFullEndElement()
{
    if (FTagStack.empty())
        throw XmlException(u"There was no XML start tag open.");
    --FDepth;
    EndElementInFull();
    FlushText();
}

// The end tag goes straight after a text that already ends in a line break
// (or is a single character); anything else gets it on a line of its own.
void XmlTextWriter::EndElementInFull()
{
    assert(!FTagStack.empty());
    CloseStartTag();
    const std::size_t n = FText.size();
    const bool atLineStart = n > 0 && (n == 1 || FText[n - 1] == u'\n' || FText[n - 2] == u'\r');
    if (!atLineStart) {
        FText += u"\r\n";
        FText += Indent();
    }
    FText += u"</" + FTagStack.back() + u">";
    FTagStack.pop_back();
    FWriteState = wsContent;
}
