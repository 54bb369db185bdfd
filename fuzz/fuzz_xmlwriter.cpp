// The XML writer driven by fuzzed operations with fuzzed names and values,
// read back through the reader (from the text and from the UTF-8 bytes):
// every element, attribute value and element text comes back as written
// (element text trimmed, as the reader gives it), and the writer refuses
// exactly the operations its state forbids.
#include "store/CLRClasses.h"
#include "store/CRXml.h"

#include "rtl/Exceptions.h"
#include "rtl/StrUtils.h"
#include "rtl/Streams.h"
#include "rtl/Utf.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

struct Node {
    XmlNodeType Type;
    String Name, Value;
    std::vector<String> Attrs;
    bool operator==(const Node& o) const
    {
        return Type == o.Type && Name == o.Name && Value == o.Value && Attrs == o.Attrs;
    }
};

class Input {
public:
    Input(const std::uint8_t* Data, std::size_t Size) : FData(Data), FSize(Size) {}
    bool More() const { return FPos < FSize; }
    std::uint8_t Byte() { return FPos < FSize ? FData[FPos++] : 0; }

    // A name the reader takes as one identifier: a letter or "_" first, then
    // letters, digits, "_", "-" and ".", some beyond ASCII.
    String Name()
    {
        static const String first = u"abcxyzABZ_éЖ名";
        static const String rest = u"abcxyzABZ_éЖ名0189-.";
        String n(1, first[Byte() % first.size()]);
        for (std::size_t len = Byte() % 6; len > 0; --len)
            n += rest[Byte() % rest.size()];
        return n;
    }

    // Any UTF-16 text, lone surrogates included; markup characters and
    // references are made likely.
    String Value()
    {
        static const std::vector<String> pieces = {u"<",  u">",    u"&",     u"\"",     u"'",      u"&amp;",
                                                   u";", u"&#x26;", u"&lt;", u"\r\n",   u" ",      u"</a>",
                                                   u"é", u"😀",     u"\t",   u"&#x39;", u"]]>", u"\u0001"};
        String v;
        for (std::size_t len = Byte() % 8; len > 0 && More(); --len) {
            const std::uint8_t b = Byte();
            if (b < 128)
                v += pieces[b % pieces.size()];
            else
                v += static_cast<Char>(Byte() | (b << 8));
        }
        return v;
    }

private:
    const std::uint8_t* FData;
    std::size_t FSize;
    std::size_t FPos = 0;
};

// What the reader gives back of a written value: all of it. Code units UTF-8
// cannot carry (lone surrogates) or XML 1.0 forbids (most C0 controls,
// U+FFFE, U+FFFF) are written as escaped text that the reader turns back.
String AsWritten(const String& S)
{
    return S;
}

// Element text as the reader gives it: trimmed of the blanks written as
// they are (other control characters were escaped, so they stay).
String TrimWrittenBlanks(const String& S)
{
    auto blank = [](Char c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    std::size_t b = 0, e = S.size();
    while (b < e && blank(S[b]))
        ++b;
    while (e > b && blank(S[e - 1]))
        --e;
    return S.substr(b, e - b);
}

std::vector<Node> ReadAll(XmlTextReader& R)
{
    std::vector<Node> nodes;
    while (R.Read()) {
        Node n{R.GetNodeType(), R.GetName(), R.GetValue(), {}};
        for (Integer i = 0; i < R.GetAttributeCount(); ++i) {
            R.MoveToAttribute(i);
            n.Attrs.push_back(R.GetPrefix() + u"|" + R.GetName() + u"=" + R.GetValue());
        }
        nodes.push_back(n);
    }
    return nodes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    TBytesStream stream;
    StreamWriter sw(&stream, Encoding::UTF8());
    XmlTextWriter w(&sw);
    w.SetFormatting((in.Byte() & 1) != 0 ? fmtIndented : fmtNone);
    w.SetQuoteChar((in.Byte() & 1) != 0 ? u'\'' : u'"');

    std::vector<Node> expected;
    std::vector<String> open;
    std::size_t startTag = 0; // index in expected of the element whose start tag is open
    bool tagOpen = false, hasAttrs = false;

    while (in.More()) {
        switch (in.Byte() % 6) {
        case 0: {
            const String name = in.Name();
            w.WriteStartElement(name);
            expected.push_back({ntElement, name, u"", {}});
            startTag = expected.size() - 1;
            open.push_back(name);
            tagOpen = true;
            hasAttrs = false;
            break;
        }
        case 1:
        case 2: {
            const bool prefixed = in.Byte() % 2 != 0;
            const String name = in.Name();
            const String value = in.Value();
            try {
                if (prefixed)
                    w.WriteAttributeString(u"p", name, value, u"urn:x");
                else
                    w.WriteAttributeString(name, value);
                Check(tagOpen);
            } catch (const XmlException&) {
                Check(!tagOpen);
                break;
            }
            auto& attrs = expected[startTag].Attrs;
            if (prefixed) {
                attrs.push_back(u"p|p:" + name + u"=" + AsWritten(value));
                attrs.push_back(u"xmlns|xmlns:p=urn:x");
            } else {
                attrs.push_back(u"|" + name + u"=" + AsWritten(value));
            }
            hasAttrs = true;
            break;
        }
        case 3: {
            const String name = in.Name();
            const String value = in.Value();
            w.WriteElementString(name, value);
            expected.push_back({ntElement, name, u"", {}});
            const String text = TrimWrittenBlanks(AsWritten(value));
            if (!text.empty())
                expected.push_back({ntText, u"", text, {}});
            expected.push_back({ntEndElement, name, u"", {}});
            tagOpen = false;
            break;
        }
        case 4:
        case 5: {
            const bool full = in.Byte() % 2 != 0;
            try {
                if (full)
                    w.WriteFullEndElement();
                else
                    w.WriteEndElement();
                Check(!open.empty());
            } catch (const XmlException&) {
                Check(open.empty());
                break;
            }
            // An open start tag with attributes closes itself.
            if (full || !(tagOpen && hasAttrs))
                expected.push_back({ntEndElement, open.back(), u"", {}});
            open.pop_back();
            tagOpen = false;
            break;
        }
        }
    }
    while (!open.empty()) {
        w.WriteEndElement();
        if (!(tagOpen && hasAttrs))
            expected.push_back({ntEndElement, open.back(), u"", {}});
        open.pop_back();
        tagOpen = false;
    }
    w.Close();

    const TBytes bytes = stream.GetBytes();
    const String text = UTF8ToString(std::string(bytes.begin(), bytes.end()));
    XmlTextReader fromText(text);
    Check(ReadAll(fromText) == expected);
    TBytesStream back(bytes);
    XmlTextReader fromStream(&back);
    Check(ReadAll(fromStream) == expected);
    return 0;
}
