#include "store/CRXml.h"

#include "XmllintCheck.h"

#include "rtl/Exceptions.h"
#include "rtl/StrUtils.h"
#include "rtl/Streams.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct Node {
    XmlNodeType Type;
    String Name;
    String Value;
    // "prefix|name=value" per attribute, in order.
    std::vector<String> Attrs;
    bool operator==(const Node& o) const
    {
        return Type == o.Type && Name == o.Name && Value == o.Value && Attrs == o.Attrs;
    }
};

std::ostream& operator<<(std::ostream& os, const Node& n)
{
    os << "{" << n.Type << ", \"" << StringToUTF8(n.Name) << "\", \"" << StringToUTF8(n.Value) << "\"";
    for (const String& a : n.Attrs)
        os << ", " << StringToUTF8(a);
    return os << "}";
}

struct Outcome {
    std::vector<Node> Nodes;
    String Error; // the message that ended the reading, if any
    bool operator==(const Outcome& o) const { return Nodes == o.Nodes && Error == o.Error; }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    for (const Node& n : o.Nodes)
        os << n << "\n";
    return os << "error: " << StringToUTF8(o.Error);
}

Outcome ReadAll(XmlTextReader& R)
{
    Outcome out;
    try {
        while (R.Read()) {
            Node n{R.GetNodeType(), R.GetName(), R.GetValue(), {}};
            for (Integer i = 0; i < R.GetAttributeCount(); ++i) {
                R.MoveToAttribute(i);
                n.Attrs.push_back(R.GetPrefix() + u"|" + R.GetName() + u"=" + R.GetValue());
            }
            out.Nodes.push_back(n);
        }
    } catch (const XmlException& e) {
        out.Error = e.GetMessage();
    }
    return out;
}

// Reads the text from a string and, as UTF-8, from a stream; the two must
// agree node for node.
Outcome ReadBoth(const String& Text)
{
    XmlTextReader fromText(Text);
    const Outcome expected = ReadAll(fromText);
    const UTF8String utf8 = StringToUTF8(Text);
    TBytesStream stream(TBytes(utf8.begin(), utf8.end()));
    XmlTextReader fromStream(&stream);
    const Outcome got = ReadAll(fromStream);
    EXPECT_EQ(got, expected) << "stream and string differ for " << utf8;
    return expected;
}

String XmlUtf16(const TBytes& B)
{
    return UTF8ToString(std::string(B.begin(), B.end()));
}

} // namespace

// ---------------------------------------------------------------------------
// Reader

TEST(XmlReader, DeclarationElementTextEndElement)
{
    const String doc = u"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                       u"<root id=\"7\" p:kind='a &#x26;lt; b'>Hello &amp; &#x39;9</root>";
    XmlTextReader r(doc);
    ASSERT_TRUE(r.Read());
    EXPECT_EQ(r.GetNodeType(), ntDeclaration);
    EXPECT_EQ(r.GetName(), u"xml");
    EXPECT_EQ(r.GetValue(), u"version=\"1.0\" encoding=\"utf-8\"");
    EXPECT_EQ(r.GetReadState(), XmlReadState::Interactive);

    ASSERT_TRUE(r.Read());
    EXPECT_EQ(r.GetNodeType(), ntElement);
    EXPECT_EQ(r.GetName(), u"root");
    EXPECT_EQ(r.GetPrefix(), u"");
    ASSERT_EQ(r.GetAttributeCount(), 2);
    EXPECT_TRUE(r.GetHasAttributes());
    EXPECT_EQ(r.GetItems(0), u"7");
    EXPECT_EQ(r.GetItems(u"p:kind"), u"a &lt; b"); // the escaped ampersand stays one
    r.MoveToAttribute(1);
    EXPECT_EQ(r.GetName(), u"p:kind");
    EXPECT_EQ(r.GetPrefix(), u"p");
    EXPECT_EQ(r.GetNodeType(), ntElement);

    ASSERT_TRUE(r.Read());
    EXPECT_EQ(r.GetNodeType(), ntText);
    EXPECT_EQ(r.GetValue(), u"Hello & 99");
    EXPECT_FALSE(r.GetHasAttributes());

    ASSERT_TRUE(r.Read());
    EXPECT_EQ(r.GetNodeType(), ntEndElement);
    EXPECT_EQ(r.GetName(), u"root");
    EXPECT_FALSE(r.GetEof()); // the end tag's ">" is not read yet
    EXPECT_FALSE(r.Read());
    EXPECT_TRUE(r.GetEof());
    EXPECT_FALSE(r.Read());
    EXPECT_EQ(r.GetDepth(), 0);
}

TEST(XmlReader, Unescape)
{
    const std::vector<std::pair<String, String>> cases = {
        {u"&#x39;", u"9"},
        {u"&#x27;&#x92;&#x96;", u"'''"},
        {u"&#x22;&quot;&#x3c;&lt;&#x3e;&gt;", u"\"\"<<>>"},
        {u"a&#13;&#10;b", u"a\r\nb"},
        // One pass: what a reference decodes to never starts another.
        {u"&#x26;lt;", u"&lt;"},
        {u"&amp;#x26;", u"&#x26;"},
        {u"&#x26;amp;", u"&amp;"},
        // Anything else stays as written.
        {u"&apos; &#60; &#x3C; & &", u"&apos; &#60; &#x3C; & &"},
        {u"", u""},
        {u"&", u"&"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(XmlUnescape(in), out) << StringToUTF8(in);
    // Escaping is undone exactly.
    const String all = u"&<>\"'&amp;&#x26;é";
    EXPECT_EQ(XmlUnescape(XmlEscape(all)), all);
}

TEST(XmlReader, NodeSequences)
{
    using A = std::vector<String>;
    struct Case {
        const char* Name;
        String Text;
        std::vector<Node> Expected;
    };
    const std::vector<Case> cases = {
        {"empty element without a blank loses the slash",
         u"<a><br/>tail</a>",
         {{ntElement, u"a", u"", {}}, {ntElement, u"br", u"", {}}, {ntText, u"", u"tail", {}},
          {ntEndElement, u"a", u"", {}}}},
        {"empty element with attributes",
         u"<a><b x='1' />t</a>",
         {{ntElement, u"a", u"", {}}, {ntElement, u"b", u"", A{u"|x=1"}}, {ntText, u"", u"t", {}},
          {ntEndElement, u"a", u"", {}}}},
        {"blank text between tags makes no node",
         u"<a>\r\n \t<b>x</b>\r\n</a>",
         {{ntElement, u"a", u"", {}}, {ntElement, u"b", u"", {}}, {ntText, u"", u"x", {}},
          {ntEndElement, u"b", u"", {}}, {ntEndElement, u"a", u"", {}}}},
        {"any non-blank character makes a text node",
         u"<a>-</a><b>€</b><c>é</c><d> ( </d>",
         {{ntElement, u"a", u"", {}}, {ntText, u"", u"-", {}}, {ntEndElement, u"a", u"", {}},
          {ntElement, u"b", u"", {}}, {ntText, u"", u"€", {}}, {ntEndElement, u"b", u"", {}},
          {ntElement, u"c", u"", {}}, {ntText, u"", u"é", {}}, {ntEndElement, u"c", u"", {}},
          {ntElement, u"d", u"", {}}, {ntText, u"", u"(", {}}, {ntEndElement, u"d", u"", {}}}},
        {"non-ASCII text and attributes of a document in memory",
         u"<n v=\"Ærø – 東京\">Grüße 😀</n>",
         {{ntElement, u"n", u"", A{u"|v=Ærø – 東京"}}, {ntText, u"", u"Grüße 😀", {}},
          {ntEndElement, u"n", u"", {}}}},
        {"text runs to the element's own end tag",
         u"<a>x<b>y</b>z</a>",
         {{ntElement, u"a", u"", {}}, {ntText, u"", u"x<b>y</b>z", {}}, {ntEndElement, u"a", u"", {}}}},
        {"elements of one name, nested and never closed",
         u"<a>x<a>y</a>z</a><a>1<a>2<a>3",
         {{ntElement, u"a", u"", {}}, {ntText, u"", u"x<a>y", {}}, {ntEndElement, u"a", u"", {}},
          {ntEndElement, u"a", u"", {}}, {ntElement, u"a", u"", {}}, {ntText, u"", u"1", {}},
          {ntElement, u"a", u"", {}}, {ntText, u"", u"2", {}}, {ntElement, u"a", u"", {}},
          {ntText, u"", u"3", {}}}},
        {"end tag with blanks before its >",
         u"<a>x</a >",
         {{ntElement, u"a", u"", {}}, {ntText, u"", u"x", {}}, {ntEndElement, u"a", u"", {}}}},
        {"missing end tag: the text runs to the next tag",
         u"<a>x<b>y</b>",
         {{ntElement, u"a", u"", {}}, {ntText, u"", u"x", {}}, {ntElement, u"b", u"", {}},
          {ntText, u"", u"y", {}}, {ntEndElement, u"b", u"", {}}}},
        {"comment, document types with and without a subset",
         u"<!DOCTYPE note SYSTEM \"n.dtd\"><!-- hi -- there --><!DOCTYPE x [\n<!ELEMENT x (#PCDATA)>\n] ><x/>",
         {{ntDocumentType, u"note SYSTEM \"n.dtd\"", u"", {}}, {ntComment, u"", u"hi -- there", {}},
          {ntDocumentType, u"x", u"<!ELEMENT x (#PCDATA)>", {}}, {ntElement, u"x", u"", {}}}},
        {"declaration without a blank",
         u"<?xml?><r/>",
         {{ntDeclaration, u"xml", u"", {}}, {ntElement, u"r", u"", {}}}},
        {"element names spread over lines",
         u"<a\r\n  b=\"1\"\r\n  c=\"2\">v</a>",
         {{ntElement, u"a", u"", A{u"|b=1", u"|c=2"}}, {ntText, u"", u"v", {}}, {ntEndElement, u"a", u"", {}}}},
        {"attribute forms",
         u"<a x-y='1' z.w=\"2\" q=bare p:n='3' xmlns:p='u' lone next='4' last>",
         {{ntElement, u"a", u"",
           A{u"|x-y=1", u"|z.w=2", u"|q=bare", u"p|p:n=3", u"xmlns|xmlns:p=u", u"|next=4", u"|last="}}}},
        {"unterminated start tag ends the reading", u"<a>x</a><b c='1'", {{ntElement, u"a", u"", {}},
                                                                         {ntText, u"", u"x", {}},
                                                                         {ntEndElement, u"a", u"", {}}}},
        {"unterminated end tag ends the reading", u"<a></a", {{ntElement, u"a", u"", {}}}},
        {"text before the first tag and after end tags is passed over",
         u"junk<a><b>1</b>tail</a>",
         {{ntElement, u"a", u"", {}}, {ntElement, u"b", u"", {}}, {ntText, u"", u"1", {}},
          {ntEndElement, u"b", u"", {}}, {ntEndElement, u"a", u"", {}}}},
        {"no tag at all", u"just text", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Outcome got = ReadBoth(c.Text);
        EXPECT_EQ(got.Error, u"");
        EXPECT_EQ(got.Nodes, c.Expected);
    }
}

// The end tag is looked for with the element's name exactly as written.
TEST(XmlReader, EndTagsOfNamesWithOtherCharacters)
{
    for (const String name : {u"item1", u"a_b", u"a-b", u"a.b", u"ns:item2", u"prénom", u"имя", u"x9-._z"}) {
        SCOPED_TRACE(StringToUTF8(name));
        const String doc = u"<r><" + name + u" k=\"v\">x &amp; y</" + name + u"><" + name + u">2</" + name + u"></r>";
        const Outcome got = ReadBoth(doc);
        const std::vector<Node> expected = {
            {ntElement, u"r", u"", {}},         {ntElement, name, u"", {u"|k=v"}}, {ntText, u"", u"x & y", {}},
            {ntEndElement, name, u"", {}},      {ntElement, name, u"", {}},        {ntText, u"", u"2", {}},
            {ntEndElement, name, u"", {}},      {ntEndElement, u"r", u"", {}},
        };
        EXPECT_EQ(got.Nodes, expected);
    }
}

TEST(XmlReader, MalformedTags)
{
    struct Case {
        String Text;
        String Error;
        size_t NodesBefore;
    };
    const std::vector<Case> cases = {
        {u"<a/><!-- open", u"Invalid comment tag", 1},
        {u"<?xml version='1.0'", u"Invalid declaration tag", 0},
        {u"<!DOCTYPE x", u"Invalid Document type tag", 0},
        {u"<!DOCTYPE x [ <!ELEMENT x ANY> >", u"Invalid Document type tag", 0},
        {u"<a p:='1'>", u"Invalid XML", 0},
        {u"<a p:\"s\"='1'>", u"Invalid XML", 0},
        {u"<a b=>", u"Invalid XML", 0},
        {u"<a b=12>", u"Invalid XML", 0},
        {u"<a b='1' \x01>", u"Invalid XML", 0}, // a character the lexer has no class for
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StringToUTF8(c.Text));
        const Outcome got = ReadBoth(c.Text);
        EXPECT_EQ(got.Error, c.Error);
        EXPECT_EQ(got.Nodes.size(), c.NodesBefore);
    }

    // A malformed comment leaves the reader in the error state, where every
    // further Read meets the same node again.
    XmlTextReader r(String(u"<!-- x"));
    EXPECT_THROW(r.Read(), XmlException);
    EXPECT_EQ(r.GetReadState(), XmlReadState::Error);
    EXPECT_THROW(r.Read(), XmlException);

    // A bad attribute list spoils only its own element.
    XmlTextReader s(String(u"<a b=><c/>"));
    EXPECT_THROW(s.Read(), XmlException);
    ASSERT_TRUE(s.Read());
    EXPECT_EQ(s.GetName(), u"c");
}

TEST(XmlReader, AttributeAccessErrors)
{
    XmlTextReader r(String(u"<e a=\"1\" b=\"2\"/>"));
    ASSERT_TRUE(r.Read());
    const std::vector<std::pair<Integer, String>> misses = {
        {5, u"Attribute not found (5)"}, {2, u"Attribute not found (2)"}, {-1, u"Attribute not found (-1)"}};
    for (const auto& [index, message] : misses) {
        try {
            r.MoveToAttribute(index);
            ADD_FAILURE() << "no exception for " << index;
        } catch (const XmlException& e) {
            EXPECT_EQ(e.GetMessage(), message);
        }
    }
    EXPECT_FALSE(r.MoveToAttribute(u"c"));
    EXPECT_FALSE(r.MoveToAttribute(u"A")); // names are case-sensitive
    EXPECT_EQ(r.GetName(), u"e");          // a miss moves nowhere
    EXPECT_TRUE(r.MoveToAttribute(u"b"));
    EXPECT_EQ(r.GetValue(), u"2");
    EXPECT_EQ(r.GetItems(u"a"), u"1");
    EXPECT_THROW(r.GetItems(u"c"), EStringListError);
    EXPECT_THROW(r.GetItems(2), EStringListError);
}

// Over a stream the text arrives in blocks of 8,192 bytes. Shifting the same
// document by a few bytes at a time puts every kind of tag, text and
// multi-byte character across a block boundary somewhere.
TEST(XmlReader, StreamBlocksReadLikeText)
{
    String body;
    for (int i = 0; i < 400; ++i) {
        const String n = u"é" + String(1, static_cast<Char>(u'a' + i % 26));
        body += u"<!-- c€ -->";
        body += u"<" + n + u" k=\"x😀" + String(1, static_cast<Char>(u'0' + i % 10)) + u"\" p:q='&#x26;lt;'>";
        body += u"tëxt € " + String(static_cast<std::size_t>(i % 7), u'ж') + u"</" + n + u">";
        body += u"<b/>";
    }
    for (int shift = 0; shift < 6; ++shift) {
        SCOPED_TRACE(shift);
        const String doc = u"<?xml version=\"1.0\"?>" + String(static_cast<std::size_t>(shift), u' ') + u"<root>" +
                           body + u"</root>";
        ASSERT_GT(StringToUTF8(doc).size(), 3u * 8192u);
        const Outcome got = ReadBoth(doc);
        EXPECT_EQ(got.Error, u"");
        EXPECT_EQ(got.Nodes.size(), 2u + 400u * 5u + 1u);
    }

    // A text node longer than a block, and an end tag cut by the boundary.
    const String big(20000, u'é');
    const Outcome got = ReadBoth(u"<a>" + big + u"</a>");
    ASSERT_EQ(got.Nodes.size(), 3u);
    EXPECT_EQ(got.Nodes[1].Value, big);
}

TEST(XmlReader, StreamDecodesBytesAsUtf8)
{
    // Invalid bytes become U+FFFD; a character cut by the end of the stream
    // too.
    const TBytes bytes = {'<', 'a', ' ', 'v', '=', '\'', 0xC3, 0xA9, 0xFF, '\'', '>', 'x', 0xE2, 0x82};
    TBytesStream stream(bytes);
    XmlTextReader r(&stream);
    ASSERT_TRUE(r.Read());
    EXPECT_EQ(r.GetItems(u"v"), u"é\uFFFD");
    ASSERT_TRUE(r.Read());
    EXPECT_EQ(r.GetValue(), u"x\uFFFD");
    EXPECT_FALSE(r.Read());
    EXPECT_TRUE(r.GetEof());
}

// ---------------------------------------------------------------------------
// Writer

namespace {

struct Output {
    TBytesStream Stream;
    StreamWriter Writer{&Stream, Encoding::UTF8()};
    XmlTextWriter Xml{&Writer};
    String Text()
    {
        Xml.Close();
        return XmlUtf16(Stream.GetBytes());
    }
};

} // namespace

TEST(XmlWriter, IndentedElementsWithSingleQuotes)
{
    Output o;
    o.Xml.SetFormatting(fmtIndented);
    o.Xml.SetIndentation(2);
    o.Xml.SetIndentChar(u' ');
    o.Xml.SetQuoteChar(u'\'');
    o.Xml.WriteStartElement(u"x");
    o.Xml.WriteAttributeString(u"a", u"1");
    o.Xml.WriteStartElement(u"y");
    o.Xml.WriteAttributeString(u"b", u"2");
    o.Xml.WriteEndElement();
    o.Xml.WriteEndElement();
    const TBytes bytes = o.Stream.GetBytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "<x a='1'>\r\n  <y b='2' />\r\n</x>");
    EXPECT_EQ(o.Xml.GetWriteState(), wsContent);
}

TEST(XmlWriter, ElementsAndText)
{
    struct Case {
        const char* Name;
        void (*Write)(XmlTextWriter&);
        String Expected;
    };
    const std::vector<Case> cases = {
        {"start tag without attributes ends on a new line",
         [](XmlTextWriter& w) {
             w.WriteStartElement(u"x");
             w.WriteEndElement();
         },
         u"<x>\r\n</x>"},
        {"full end of an element with attributes",
         [](XmlTextWriter& w) {
             w.WriteStartElement(u"x");
             w.WriteAttributeString(u"a", u"1");
             w.WriteFullEndElement();
         },
         u"<x a=\"1\">\r\n</x>"},
        {"raw string passes markup through",
         [](XmlTextWriter& w) {
             w.WriteStartElement(u"x");
             w.WriteString(u"a < b & <i/>");
             w.WriteEndElement();
         },
         u"<x>a < b & <i/>\r\n</x>"},
        {"element strings are escaped",
         [](XmlTextWriter& w) {
             w.WriteStartElement(u"x");
             w.WriteAttributeString(u"a", u"1");
             w.WriteElementString(u"e", u"<&>");
             w.WriteElementString(u"f", u"");
             w.WriteEndElement();
         },
         u"<x a=\"1\">\r\n<e>&#x3c;&#x26;&#x3e;</e>\r\n<f></f>\r\n</x>"},
        {"namespaces",
         [](XmlTextWriter& w) {
             w.WriteStartElement(u"s", u"Schema", u"uuid:1");
             w.WriteStartElement(u"row", u"urn:r&d");
             w.WriteAttributeString(u"rs", u"name", u"n", u"urn:rs");
             w.WriteAttributeString(u"", u"plain", u"p", u"urn:ignored");
             w.WriteEndElement();
             w.WriteElementString(u"e", u"urn:e", u"v");
             w.WriteEndElement();
         },
         u"<s:Schema xmlns:s=\"uuid:1\">\r\n<row xmlns=\"urn:r&#x26;d\" rs:name=\"n\" xmlns:rs=\"urn:rs\" plain=\"p\" />"
         u"\r\n<e xmlns=\"urn:e\">v</e>\r\n</s:Schema>"},
        {"attributes are inserted into the open start tag in order",
         [](XmlTextWriter& w) {
             w.WriteStartElement(u"x");
             w.WriteAttributeString(u"a", u"1");
             w.WriteAttributeString(u"b", u"2");
             w.WriteStartElement(u"y");
             w.WriteString(u"t");
             w.WriteEndElement();
             w.WriteEndElement();
         },
         u"<x a=\"1\" b=\"2\">\r\n<y>t\r\n</y>\r\n</x>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Output o;
        c.Write(o.Xml);
        EXPECT_EQ(o.Text(), c.Expected);
    }
}

TEST(XmlWriter, AttributeValuesAreEscapedForEitherQuote)
{
    for (Char quote : {u'"', u'\''}) {
        Output o;
        o.Xml.SetQuoteChar(quote);
        o.Xml.WriteStartElement(u"x");
        o.Xml.WriteAttributeString(u"a", u"&<\"'>é");
        o.Xml.WriteEndElement();
        const String q(1, quote);
        EXPECT_EQ(o.Text(), u"<x a=" + q + u"&#x26;&#x3c;&#x22;&#x27;&#x3e;é" + q + u" />");
    }
}

TEST(XmlWriter, StateErrors)
{
    struct Case {
        const char* Name;
        void (*Write)(XmlTextWriter&);
        String Error;
    };
    const std::vector<Case> cases = {
        {"attribute after text",
         [](XmlTextWriter& w) {
             w.WriteStartElement(u"x");
             w.WriteString(u"t");
             w.WriteAttributeString(u"a", u"1");
         },
         u"Token WriteAttributeString in state Content would result in an invalid XML document."},
        {"attribute before any element", [](XmlTextWriter& w) { w.WriteAttributeString(u"a", u"1"); },
         u"Token WriteAttributeString in state Content would result in an invalid XML document."},
        {"end with nothing open", [](XmlTextWriter& w) { w.WriteEndElement(); }, u"There was no XML start tag open."},
        {"one end too many",
         [](XmlTextWriter& w) {
             w.WriteStartElement(u"x");
             w.WriteEndElement();
             w.WriteFullEndElement();
         },
         u"There was no XML start tag open."},
        {"prefixed element without a namespace", [](XmlTextWriter& w) { w.WriteStartElement(u"p", u"x", u""); },
         u"Cannot use a prefix with an empty namespace."},
        {"prefixed attribute without a namespace",
         [](XmlTextWriter& w) {
             w.WriteStartElement(u"x");
             w.WriteAttributeString(u"p", u"a", u"1", u"");
         },
         u"Cannot use a prefix with an empty namespace."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Output o;
        try {
            c.Write(o.Xml);
            ADD_FAILURE() << "no exception";
        } catch (const XmlException& e) {
            EXPECT_EQ(e.GetMessage(), c.Error);
        }
    }

    // A refused end leaves the document as it was.
    Output o;
    o.Xml.WriteStartElement(u"x");
    o.Xml.WriteEndElement();
    EXPECT_THROW(o.Xml.WriteEndElement(), XmlException);
    EXPECT_EQ(o.Text(), u"<x>\r\n</x>");
}

TEST(StreamWriterTest, EncodingsAndFiles)
{
    {
        TBytesStream s;
        StreamWriter w(&s, Encoding::UTF8());
        w.WriteLine(u"é");
        EXPECT_EQ(s.GetBytes(), (TBytes{0xC3, 0xA9, '\r', '\n'}));
    }
    {
        TBytesStream s;
        StreamWriter w(&s, Encoding::Unicode());
        w.Write(u"aé");
        EXPECT_EQ(s.GetBytes(), (TBytes{'a', 0, 0xE9, 0}));
    }
    {
        TBytesStream s;
        StreamWriter w(&s, nullptr); // the ANSI code page
        w.Write(u"é");
        EXPECT_EQ(s.GetBytes(), Encoding::Default()->GetBytes(String(u"é")));
    }

    const std::string local = ::testing::TempDir() + "kvx_streamwriter_test.txt";
    const String path = UTF8ToString(local);
    {
        StreamWriter w(path, true); // no file yet: created
        w.Write(u"one");
    }
    {
        StreamWriter w(path, true);
        w.WriteLine(u"two");
    }
    TMemoryStream m;
    m.LoadFromFile(path);
    EXPECT_EQ(m.GetSize(), 8);
    {
        StreamWriter w(path, false); // replaced
        w.Write(u"3");
    }
    m.LoadFromFile(path);
    EXPECT_EQ(m.GetSize(), 1);
    std::remove(local.c_str());
}

// ---------------------------------------------------------------------------
// Round trip: what the writer escapes is well-formed to an independent
// parser and reads back through the reader.


TEST(XmlRoundTrip, EscapedNamesAndValuesAreWellFormedAndReadBack)
{
    const std::vector<String> names = {u"a", u"item1", u"a_b", u"a-b", u"a.b", u"prénom", u"имя", u"名前"};
    const std::vector<String> values = {
        u"plain", u"<", u"&", u"a\"b", u"it's", u"x > y", u"&amp;", u"&#x26;lt;", u"é€😀 ü",
        u"line1\r\nline2", u"a\nb", u"tab\there", u"  padded  ", u"<tag attr='1'/>", u"",
        // Every class of code unit XML 1.0 cannot carry, between ones it can:
        // C0 controls, U+FFFE and U+FFFF, lone surrogates, NUL; then the
        // text our escape for them would read as, written by a user.
        u"a\x01\x02\x03\x04\x05\x06\x07\x08" u"b\x0b\x0c\x0e\x0f\x10\x11\x12\x13\x14" u"c"
        u"\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f" u"d",
        u"x\uFFFEy\uFFFFz\uFFFDw\uD7FFv\uE000u\x7F\x80\x9F" u"t",
        String(u"hi\xD800" u"lo\xDC00" u"pair\xD83D\xDE00" u"end\xDBFF", 16), String(u"n\0m", 3),
        u"&amp;#x1; &#x1; &amp;#x41;",
    };
    for (Char quote : {u'"', u'\''}) {
        SCOPED_TRACE(quote == u'"' ? "double quotes" : "single quotes");
        Output o;
        o.Xml.SetFormatting(fmtIndented);
        o.Xml.SetQuoteChar(quote);
        o.Xml.WriteStartElement(u"root");
        std::vector<Node> expected = {{ntElement, u"root", u"", {}}};
        for (std::size_t i = 0; i < values.size(); ++i) {
            const String& element = names[i % names.size()];
            const String& attr = names[(i + 1) % names.size()];
            o.Xml.WriteStartElement(element);
            o.Xml.WriteAttributeString(attr, values[i]);
            o.Xml.WriteAttributeString(u"p", attr, values[i], u"urn:x");
            o.Xml.WriteEndElement();
            expected.push_back({ntElement, element, u"",
                                {u"|" + attr + u"=" + values[i], u"p|p:" + attr + u"=" + values[i], u"xmlns|xmlns:p=urn:x"}});
            o.Xml.WriteElementString(element, values[i]);
            expected.push_back({ntElement, element, u"", {}});
            // The reader trims element text, and blank text makes no node.
            if (!Trim(values[i]).empty())
                expected.push_back({ntText, u"", Trim(values[i]), {}});
            expected.push_back({ntEndElement, element, u"", {}});
        }
        o.Xml.WriteEndElement();
        expected.push_back({ntEndElement, u"root", u"", {}});
        const String text = o.Text();

        EXPECT_EQ(XmllintErrors(o.Stream.GetBytes(), quote == u'"' ? "kvx_xml_dq" : "kvx_xml_sq"), "");
        const Outcome got = ReadBoth(text);
        EXPECT_EQ(got.Error, u"");
        EXPECT_EQ(got.Nodes, expected);
    }
}
