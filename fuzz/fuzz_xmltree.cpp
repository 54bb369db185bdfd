// The crash reports' XML tree reader over arbitrary text: reading never
// faults, and once a text has been read and written back, reading and
// writing it again gives the same text (the writer's output is a fixed
// point of the reader after one round that drops what the reader ignores).
// The fixed point is checked when every attribute name read is a plain
// XML name: the writer puts names out as they are, so a name holding a
// quote or a bracket cannot read back the same.
// The input bytes are taken as UTF-8 so that tags and entities are easy to
// reach.
#include "pallixlog/EXMLTree.h"

#include "rtl/Utf.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

bool PlainName(const String& name)
{
    for (Char c : name)
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
              c == u'-' || c == u':' || c == u'.'))
            return false;
    return true;
}

bool PlainAttributeNames(const IXMLElement& root)
{
    std::vector<IXMLElement> pending{root};
    while (!pending.empty()) {
        IXMLElement e = pending.back();
        pending.pop_back();
        if (e->HasParams())
            for (Integer i = 0; i < e->GetParams()->GetCount(); ++i)
                if (!PlainName(e->GetParams()->GetName(i))) return false;
        for (Integer i = 0; i < e->GetCount(); ++i) pending.push_back(e->GetItem(i));
    }
    return true;
}

String RoundTrip(const String& text, bool* plain = nullptr)
{
    IXMLDocument doc = CreateXMLDocument();
    doc->LoadFromString(text);
    if (!doc->HasRoot()) return String();
    if (plain) *plain = PlainAttributeNames(doc->GetRoot());
    return doc->ToString();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 1 << 15) return 0;
    const String text = UTF8ToString(std::string_view(reinterpret_cast<const char*>(data), size));
    bool plain = true;
    const String once = RoundTrip(text, &plain);
    if (!plain) return 0;
    const String twice = RoundTrip(once);
    const String thrice = RoundTrip(twice);
    Check(twice == thrice);
    return 0;
}
