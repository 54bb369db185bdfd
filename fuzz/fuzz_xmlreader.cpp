// The XML reader over arbitrary bytes, from a stream (UTF-8 in blocks) and
// from the same text held in memory: both must give the same nodes, the
// same attributes and the same error, every Read that succeeds must move on,
// and nothing but XmlException may escape.
//
// The first input byte holds flags: bits 1-3 shift the document by that
// many blanks so that block boundaries fall at different places; with bits 0
// and 4 both set (one input in four, as such runs are slow) the document is
// repeated until it spans several stream blocks.
#include "store/CRXml.h"

#include "rtl/Exceptions.h"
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
    String Name, Value, Prefix;
    std::vector<String> Attrs;
    bool operator==(const Node& o) const
    {
        return Type == o.Type && Name == o.Name && Value == o.Value && Prefix == o.Prefix && Attrs == o.Attrs;
    }
};

struct Run {
    std::vector<Node> Nodes;
    String Error;
    bool Eof = false;
};

Run ReadAll(XmlTextReader& R, std::size_t Length)
{
    Run run;
    try {
        while (R.Read()) {
            Check(run.Nodes.size() <= Length + 1); // every node takes at least one character
            Node n{R.GetNodeType(), R.GetName(), R.GetValue(), R.GetPrefix(), {}};
            Check(R.GetHasAttributes() == (R.GetAttributeCount() > 0));
            for (Integer i = 0; i < R.GetAttributeCount(); ++i) {
                const String value = R.GetItems(i);
                R.MoveToAttribute(i);
                Check(R.GetValue() == value);
                const String name = R.GetName();
                n.Attrs.push_back(R.GetPrefix() + u"|" + name + u"=" + value);
                Check(R.MoveToAttribute(name));
                Check(R.GetItems(name) == R.GetValue());
            }
            run.Nodes.push_back(n);
        }
        run.Eof = R.GetEof();
    } catch (const XmlException& e) {
        run.Error = e.GetMessage();
        Check(R.GetReadState() != XmlReadState::Initial);
    }
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t flags = data[0];
    std::string bytes(static_cast<std::size_t>((flags >> 1) & 7), ' ');
    bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((flags & 0x11) == 0x11 && size > 1) {
        const std::string piece = bytes;
        while (bytes.size() < 20000)
            bytes += piece;
    }

    const String text = UTF8ToString(bytes);
    XmlTextReader fromText(text);
    const Run expected = ReadAll(fromText, text.size());

    TBytesStream stream(TBytes(bytes.begin(), bytes.end()));
    XmlTextReader fromStream(&stream);
    const Run got = ReadAll(fromStream, text.size());

    Check(got.Error == expected.Error);
    Check(got.Eof == expected.Eof);
    Check(got.Nodes.size() == expected.Nodes.size());
    for (std::size_t i = 0; i < got.Nodes.size(); ++i)
        Check(got.Nodes[i] == expected.Nodes[i]);
    return 0;
}
