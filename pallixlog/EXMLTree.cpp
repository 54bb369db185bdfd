// The XML tree of the crash reports: elements, the indented writer and the
// tolerant reader. Writing, reading and freeing walk the tree with explicit
// stacks, so a deeply nested document read from a file cannot exhaust the
// thread's stack.
#include "pallixlog/EXMLTree.h"

#include "pallixlog/ECompatibility.h"
#include "pallixlog/EEncoding.h"
#include "pallixlog/EReportText.h"
#include "rtl/StrUtils.h"
#include "rtl/Streams.h"

#include <cassert>
#include <utility>

// Documents are saved as UTF-8, so that is what the declaration says: a
// reader that believed "UTF-16" under UTF-8 bytes would refuse the report.
const Char* const XMLDeclarationText = u"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

// ============================================================================
// Elements
// ============================================================================

TXMLElement::TXMLElement(const IXMLDocument& owner, const IXMLElement& parent) : FOwner(owner), FParent(parent) {}

TXMLElement::~TXMLElement()
{
    // Children held only by this element would free their own children
    // recursively; move every such subtree's children onto one list first.
    std::vector<IXMLElement> pending = std::move(FItems);
    while (!pending.empty()) {
        IXMLElement e = std::move(pending.back());
        pending.pop_back();
        if (e.use_count() == 1) {
            for (IXMLElement& c : e->FItems) pending.push_back(std::move(c));
            e->FItems.clear();
        }
    }
}

IXMLElement TXMLElement::GetItem(Integer index) const
{
    if (index < 0 || index >= GetCount()) throw EListError(u"List index out of bounds (%d)", {index});
    return FItems[static_cast<std::size_t>(index)];
}

void TXMLElement::SetText(const String& value)
{
    Clear();
    FText = value;
}

TStrings* TXMLElement::GetParams()
{
    if (!FParams) FParams = std::make_unique<TStringList>();
    return FParams.get();
}

IXMLElement TXMLElement::AddChild()
{
    if (FItems.size() == FItems.capacity()) {
        // Grow by a quarter for long lists, by 4 for short ones, else by 16.
        const std::size_t cap = FItems.capacity();
        const std::size_t delta = cap > 64 ? cap / 4 : (cap > 8 ? 16 : 4);
        FItems.reserve(cap + delta);
    }
    IXMLElement child = std::make_shared<TXMLElement>(FOwner.lock(), shared_from_this());
    child->FOwner = FOwner;
    FItems.push_back(child);
    return child;
}

void TXMLElement::Delete()
{
    IXMLElement parent = FParent.lock();
    if (!parent) ReportInternalError(u"XML", u"Deleting an XML element that has no parent");
    // Hold this element until it is out of the list: the list may have been
    // the last holder.
    IXMLElement self = shared_from_this();
    for (auto it = parent->FItems.begin(); it != parent->FItems.end(); ++it) {
        if (it->get() == this) {
            parent->FItems.erase(it);
            break;
        }
    }
    FParent.reset();
}

IXMLElement TXMLElement::FindChild(StringView name) const
{
    for (const IXMLElement& c : FItems)
        if (c->FName == name) return c;
    return nullptr;
}

IXMLElement TXMLElement::GetChild(StringView name) const
{
    IXMLElement c = FindChild(name);
    if (!c) throw EUnexpectedXML(u"Unexpected XML: " + String(name) + u" is missing");
    return c;
}

void TXMLElement::Clear()
{
    for (IXMLElement& c : FItems) c->FParent.reset();
    std::vector<IXMLElement> old = std::move(FItems);
    FItems.clear();
    // `old` goes here; its elements free their subtrees without recursion.
}

// ============================================================================
// Writing
// ============================================================================

namespace {

String AttributesText(TXMLElement& e)
{
    if (!e.HasParams()) return {};
    TStrings* params = e.GetParams();
    String out;
    for (Integer i = 0; i < params->GetCount(); ++i) {
        String value = params->GetValueFromIndex(i);
        if (value.empty()) continue;
        out += params->GetName(i) + u"=\"" + EscapeXMLText(value) + u"\" ";
    }
    return Trim(out);
}

String OpenTag(const String& name, const String& attributes, bool empty)
{
    String s = u"<" + name;
    if (!attributes.empty()) s += u" " + attributes;
    return s + (empty ? u" />" : u">");
}

// A text with a line feed goes into CDATA so its line breaks survive as they
// are; a "]]>" inside it ends one section and opens the next. Characters
// XML does not allow are replaced on both roads: CDATA does not make them
// legal.
String TextForXML(const String& text)
{
    if (text.find(u'\n') == String::npos) return EscapeXMLText(text);
    return u"<![CDATA[" + StringReplace(ReplaceNonXMLChars(text), u"]]>", u"]]]]><![CDATA[>", rfReplaceAll) + u"]]>";
}

void WriteTree(const IXMLElement& root, String& out)
{
    struct Frame {
        TXMLElement* Element;
        Integer Next; // next child to write; -1: not opened yet
    };
    std::vector<Frame> stack{{root.get(), -1}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        TXMLElement& e = *f.Element;
        const String indent((stack.size() - 1) * 2, u' ');
        if (f.Next < 0) {
            const String attributes = AttributesText(e);
            if (!e.GetText().empty()) {
                out += indent + OpenTag(e.GetName(), attributes, false) + TextForXML(e.GetText()) + u"</" +
                       e.GetName() + u">\r\n";
                stack.pop_back();
                continue;
            }
            if (e.GetCount() == 0) {
                out += indent + OpenTag(e.GetName(), attributes, true) + u"\r\n";
                stack.pop_back();
                continue;
            }
            out += indent + OpenTag(e.GetName(), attributes, false) + u"\r\n";
            f.Next = 0;
        }
        if (f.Next < e.GetCount()) {
            TXMLElement* child = e.GetItem(f.Next++).get();
            stack.push_back({child, -1});
            continue;
        }
        out += indent + u"</" + e.GetName() + u">\r\n";
        stack.pop_back();
    }
}

// ============================================================================
// Reading
// ============================================================================

struct TTag {
    bool Found = false;
    bool End = false;
    std::size_t Pos = 0;
};

bool At(StringView text, std::size_t pos, StringView what) { return text.substr(pos, what.size()) == what; }

// The next "<" that opens a tag, over comments and CDATA sections.
TTag FindTag(StringView text, std::size_t pos)
{
    while (true) {
        std::size_t lt = text.find(u'<', pos);
        if (lt == StringView::npos) return {};
        if (At(text, lt, u"<!--")) {
            std::size_t close = text.find(u"-->", lt + 4);
            if (close == StringView::npos) return {};
            pos = close + 3;
            continue;
        }
        if (At(text, lt, u"<![CDATA[")) {
            std::size_t close = text.find(u"]]>", lt + 9);
            if (close == StringView::npos) return {};
            pos = close + 3;
            continue;
        }
        return {true, lt + 1 < text.size() && text[lt + 1] == u'/', lt};
    }
}

std::size_t AfterClose(StringView text, std::size_t pos)
{
    std::size_t gt = text.find(u'>', pos);
    return gt == StringView::npos ? text.size() : gt + 1;
}

bool XmlIsNameChar(Char c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

bool HasContent(StringView text)
{
    for (Char c : text)
        if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n') return true;
    return false;
}

void ParseAttributes(StringView text, TXMLElement& e)
{
    // Blanks outside double quotes separate the name="value" items.
    std::vector<String> items(1);
    bool quoted = false;
    for (Char c : text) {
        if (c == u'"') quoted = !quoted;
        if (c == u' ' && !quoted) items.emplace_back();
        else items.back() += c;
    }
    for (const String& item : items) {
        const String line = Trim(item);
        const std::size_t eq = line.find(u'=');
        if (eq == String::npos) continue;
        const String name = line.substr(0, eq);
        String value = Trim(line.substr(eq + 1));
        value = UnescapeXMLKeepCDATA(StringReplace(value, u"\"", u"", rfReplaceAll));
        if (name.empty() || value.empty()) continue;
        e.GetParams()->Add(name + u"=" + value);
    }
}

// The start tag at pos: name and attributes into e; pos moves past its ">".
// Answers true when the tag closes itself.
bool ParseStartTag(StringView text, std::size_t& pos, TXMLElement& e)
{
    std::size_t p = pos + 1;
    while (p < text.size() && XmlIsNameChar(text[p])) ++p;
    e.SetName(String(text.substr(pos + 1, p - pos - 1)));
    std::size_t gt = text.find(u'>', p);
    if (gt == StringView::npos) gt = text.size();
    const bool closed = gt > p && text[gt - 1] == u'/';
    const String attributes = Trim(String(text.substr(p, (closed ? gt - 1 : gt) - p)));
    if (!attributes.empty()) ParseAttributes(attributes, e);
    pos = gt < text.size() ? gt + 1 : text.size();
    return closed;
}

void ParseInto(StringView text, TXMLDocument& doc)
{
    std::size_t pos = 0;
    TTag tag;
    while (true) {
        tag = FindTag(text, pos);
        if (!tag.Found) return;
        if (tag.End) {
            pos = AfterClose(text, tag.Pos);
            continue;
        }
        // The declaration is not an element.
        if (SameText(String(text.substr(tag.Pos, 5)), u"<?xml") && tag.Pos + 5 < text.size() &&
            (text[tag.Pos + 5] == u' ' || text[tag.Pos + 5] == u'/')) {
            pos = AfterClose(text, tag.Pos);
            continue;
        }
        break;
    }
    pos = tag.Pos;
    IXMLElement root = doc.GetRoot();
    if (ParseStartTag(text, pos, *root)) return;
    struct Frame {
        IXMLElement Element;
        bool Fresh; // nothing read since the start tag
    };
    std::vector<Frame> stack{{root, true}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        tag = FindTag(text, pos);
        if (!tag.Found) return;
        if (tag.End) {
            // Text only when nothing but the end tag follows it; the end
            // tag's name is not compared with the element's.
            const StringView content = text.substr(pos, tag.Pos - pos);
            if (f.Fresh && HasContent(content)) f.Element->SetText(UnescapeXMLKeepCDATA(content));
            pos = AfterClose(text, tag.Pos);
            stack.pop_back();
            continue;
        }
        f.Fresh = false;
        IXMLElement child = f.Element->AddChild();
        pos = tag.Pos;
        if (!ParseStartTag(text, pos, *child)) stack.push_back({child, true});
    }
}

} // namespace

// ============================================================================
// Documents
// ============================================================================

IXMLElement TXMLDocument::GetRoot()
{
    // A document not held through CreateXMLDocument gives its root no owner.
    if (!FRoot) FRoot = std::make_shared<TXMLElement>(weak_from_this().lock(), nullptr);
    return FRoot;
}

String TXMLDocument::ToString()
{
    String out = String(XMLDeclarationText) + u"\r\n";
    WriteTree(GetRoot(), out);
    return out;
}

void TXMLDocument::SaveToFile(StringView fileName) { SaveTextToFile(fileName, ToString(), teUTF8, false); }

void TXMLDocument::LoadFromFile(StringView fileName)
{
    const AnsiString bytes = LoadFileToAnsiString(fileName);
    // A byte-order mark decides before the declaration: older reports were
    // saved as UTF-8 with a mark under a declaration that said UTF-16, and
    // decoding those as the declaration says would garble them.
    TTextEncoding encoding = teANSI;
    std::size_t bom = 0;
    const auto* data = reinterpret_cast<const Byte*>(bytes.data());
    if (DetectEncoding(data, bytes.size(), encoding, bom)) {
        LoadFromString(DecodeText(data + bom, bytes.size() - bom, encoding));
        return;
    }
    LoadFromString(XMLTextToUnicode(std::string_view(bytes.data(), bytes.size()), 0));
}

void TXMLDocument::LoadFromString(StringView text)
{
    Clear();
    ParseInto(text, *this);
}

IXMLDocument CreateXMLDocument() { return std::make_shared<TXMLDocument>(); }
