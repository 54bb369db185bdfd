// The report's XML tree: the indented writer (attributes, escaping, CDATA
// with its split at "]]>", empty elements), the tolerant reader (the
// declaration, comments, unmatched end tags, text next to children), the
// element operations' errors, characters XML does not allow on every road,
// and files saved as the UTF-8 their declaration names, which outside
// readers accept.

#include "pallixlog/EXMLTree.h"

#include "LoggerTestSupport.h"
#include "pallixlog/ECompatibility.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace {

std::string XmlTreeN(const String& s) { return StringToUTF8(s); }

String Decl() { return String(XMLDeclarationText) + u"\r\n"; }

} // namespace

TEST(XMLTree, WritesIndentedElementsAttributesAndText)
{
    IXMLDocument doc = CreateXMLDocument();
    IXMLElement root = doc->GetRoot();
    EXPECT_EQ(root->GetName(), u"node");
    root->SetName(u"log");
    root->GetParams()->Add(u"version=7.1.1.0");
    root->GetParams()->Add(u"empty="); // an empty value is not written
    IXMLElement a = root->AddChild();
    a->SetName(u"a");
    a->GetParams()->Add(u"comment=x \"<&>' y");
    a->SetText(u"1 < 2 & \"q\"");
    IXMLElement b = root->AddChild();
    b->SetName(u"b");
    IXMLElement c = b->AddChild();
    c->SetName(u"c");
    c->SetText(u"line1\r\nx]]>y");
    IXMLElement d = root->AddChild();
    d->SetName(u"d");
    d->GetParams()->Add(u"id=0");
    root->AddChild(); // "node", empty
    const String want = Decl() + u"<log version=\"7.1.1.0\">\r\n"
                                 u"  <a comment=\"x &quot;&lt;&amp;&gt;&apos; y\">1 &lt; 2 &amp; &quot;q&quot;</a>\r\n"
                                 u"  <b>\r\n"
                                 u"    <c><![CDATA[line1\r\nx]]]]><![CDATA[>y]]></c>\r\n"
                                 u"  </b>\r\n"
                                 u"  <d id=\"0\" />\r\n"
                                 u"  <node />\r\n"
                                 u"</log>\r\n";
    EXPECT_EQ(doc->ToString(), want) << XmlTreeN(doc->ToString());

    // Reading the written text gives the same tree back, the CDATA halves
    // joined again.
    IXMLDocument again = CreateXMLDocument();
    again->LoadFromString(doc->ToString());
    EXPECT_EQ(again->ToString(), want) << XmlTreeN(again->ToString());
    EXPECT_EQ(again->GetRoot()->GetChild(u"b")->GetChild(u"c")->GetText(), u"line1\r\nx]]>y");
    EXPECT_EQ(again->GetRoot()->GetChild(u"a")->GetParams()->GetValue(u"comment"), u"x \"<&>' y");
}

TEST(XMLTree, ReaderIsTolerant)
{
    struct Case {
        const char* Name;
        String Input;
        String Want; // the tree written back, without the declaration
    };
    const Case cases[] = {
        {"declaration and comments skipped",
         u"<?XML version=\"1.0\"?><!-- <x> --><r a=\"1\"  b = \"2\" c=\"\"><!-- <y/> --><k>v</k></r>",
         u"<r a=\"1\">\r\n  <k>v</k>\r\n</r>\r\n"},
        {"end-tag names are not compared", u"<r><k>v</q><m/></z>", u"<r>\r\n  <k>v</k>\r\n  <m />\r\n</r>\r\n"},
        {"text beside children is dropped", u"<r>text<k/>more</r>", u"<r>\r\n  <k />\r\n</r>\r\n"},
        {"blank content is no text", u"<r> \r\n\t</r>", u"<r />\r\n"},
        {"unknown characters end a name", u"<r-x y=\"1\"/>", u"<r y=\"1\" />\r\n"},
        {"entities and CDATA in text", u"<r>&lt;a&gt;<![CDATA[&lt;]]></r>", u"<r>&lt;a&gt;&amp;lt;</r>\r\n"},
        {"unterminated input keeps what was read", u"<r><k a=\"1\">x", u"<r>\r\n  <k a=\"1\" />\r\n</r>\r\n"},
    };
    for (const Case& c : cases) {
        IXMLDocument doc = CreateXMLDocument();
        doc->LoadFromString(c.Input);
        EXPECT_EQ(doc->ToString(), Decl() + c.Want) << c.Name << "\n" << XmlTreeN(doc->ToString());
    }
    // Text without a start tag leaves no root; loading clears the old tree.
    IXMLDocument doc = CreateXMLDocument();
    doc->LoadFromString(u"<r/>");
    doc->LoadFromString(u"no tags </r>");
    EXPECT_FALSE(doc->HasRoot());
}

TEST(XMLTree, ElementOperations)
{
    IXMLDocument doc = CreateXMLDocument();
    IXMLElement root = doc->GetRoot();
    EXPECT_EQ(root->GetParent(), nullptr);
    EXPECT_EQ(root->GetOwner(), doc);
    for (int i = 0; i < 70; ++i) root->AddChild()->SetName(u"n" + IntToStr(i));
    ASSERT_EQ(root->GetCount(), 70);
    EXPECT_EQ(root->GetItem(69)->GetParent(), root);
    EXPECT_EQ(root->FindChild(u"n5"), root->GetItem(5));
    EXPECT_EQ(root->FindChild(u"N5"), nullptr);
    try {
        root->GetItem(70);
        FAIL() << "no EListError";
    } catch (const EListError& e) {
        EXPECT_EQ(e.GetMessage(), u"List index out of bounds (70)");
    }
    try {
        root->GetChild(u"missing");
        FAIL() << "no EUnexpectedXML";
    } catch (const EUnexpectedXML& e) {
        EXPECT_EQ(e.GetMessage(), u"Unexpected XML: missing is missing");
    }
    IXMLElement kept = root->GetItem(5);
    kept->AddChild()->SetName(u"grandchild");
    kept->Delete();
    EXPECT_EQ(root->GetCount(), 69);
    EXPECT_EQ(root->FindChild(u"n5"), nullptr);
    EXPECT_EQ(kept->GetParent(), nullptr);
    EXPECT_EQ(kept->GetItem(0)->GetName(), u"grandchild"); // a deleted element stays usable
    // Setting the text drops the children.
    root->SetText(u"t");
    EXPECT_EQ(root->GetCount(), 0);
    EXPECT_EQ(doc->ToString(), Decl() + u"<node>t</node>\r\n");
}

TEST(XMLTree, DeepDocumentsNeedNoDeepStack)
{
    // Far deeper than any thread stack would allow one frame per level.
    const int depth = 50000;
    String text;
    for (int i = 0; i < depth; ++i) text += u"<a>";
    IXMLDocument doc = CreateXMLDocument();
    doc->LoadFromString(text);
    IXMLElement e = doc->GetRoot();
    int levels = 1;
    while (e->GetCount() > 0) {
        e = e->GetItem(0);
        ++levels;
    }
    EXPECT_EQ(levels, depth);
    e.reset();
    doc->Clear(); // frees the levels one by one
}

TEST(XMLTree, FilesAreWellFormedUTF8AndReadBack)
{
    const std::string path =
        (std::filesystem::temp_directory_path() / ("kvx_xmltree_" + std::to_string(::getpid()) + ".pxx")).string();
    const String file = UTF8ToString(path);
    IXMLDocument doc = CreateXMLDocument();
    doc->GetRoot()->SetName(u"log");
    IXMLElement k = doc->GetRoot()->AddChild();
    k->SetName(u"k");
    k->SetText(u"\u00E9\u4E2D two\nlines \U0001F600");
    doc->SaveToFile(file);
    const AnsiString bytes = LoadFileToAnsiString(file);
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(std::string(bytes.data(), 3), "\xEF\xBB\xBF");
    EXPECT_EQ(std::string(bytes.data() + 3, bytes.size() - 3).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"", 0), 0u);
    EXPECT_EQ(logtest::XmlCheckFile(path), "");
    IXMLDocument again = CreateXMLDocument();
    again->LoadFromFile(file);
    EXPECT_EQ(again->GetRoot()->GetChild(u"k")->GetText(), u"\u00E9\u4E2D two\nlines \U0001F600");
    std::remove(path.c_str());
}

TEST(XMLTree, CharactersXMLForbidsAreReplacedOnEveryRoad)
{
    const String bad = String(u"a") + Char(0x0001) + u"b" + Char(0xD800) + u"c" + Char(0xDC00) + Char(0xFFFE) + u"d";
    const String shown = String(u"a") + Char(0xFFFD) + u"b" + Char(0xFFFD) + u"c" + Char(0xFFFD) + Char(0xFFFD) + u"d";
    struct Case {
        const char* Road;
        String Text;
        String ReadBack;
    };
    const Case cases[] = {
        {"escaped single line", bad, shown},
        {"CDATA", bad + u"\r\nnext ]]> line" + Char(0x0008), shown + u"\r\nnext ]]> line" + Char(0xFFFD)},
        {"CDATA split at its end", u"x\n]]>", u"x\n]]>"},
    };
    const std::string path =
        (std::filesystem::temp_directory_path() / ("kvx_xmlchars_" + std::to_string(::getpid()) + ".pxx")).string();
    for (const Case& c : cases) {
        IXMLDocument doc = CreateXMLDocument();
        doc->GetRoot()->SetName(u"log");
        doc->GetRoot()->GetParams()->Add(u"comment=" + bad);
        IXMLElement e = doc->GetRoot()->AddChild();
        e->SetName(u"message");
        e->SetText(c.Text);
        doc->SaveToFile(UTF8ToString(path));
        EXPECT_EQ(logtest::XmlCheckFile(path), "") << c.Road << "\n" << XmlTreeN(doc->ToString());
        IXMLDocument again = CreateXMLDocument();
        again->LoadFromFile(UTF8ToString(path));
        EXPECT_EQ(again->GetRoot()->GetChild(u"message")->GetText(), c.ReadBack) << c.Road;
        EXPECT_EQ(again->GetRoot()->GetParams()->GetValue(u"comment"), shown) << c.Road;
    }
    std::remove(path.c_str());
}
