// %NAME% expansion over any text.
//
// The input is UTF-16LE text. Expanded with a lookup that answers every
// name with a fixed value holding "%" signs, the result must equal a plain
// reference expansion (values are inserted once and never looked at
// again); expanded with the logger's own lookup, it must finish.
#include "pallixlog/EVariables.h"

#include "FuzzSupport.h"

#include <cstdint>
#include <string>

namespace {

bool IsNameChar(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// The rule written the straightforward way: copy text, and at a "%" that
// starts a complete reference emit the value instead.
String Reference(const String& text, const String& value)
{
    String out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != u'%') {
            out += text[i++];
            continue;
        }
        std::size_t j = i + 1;
        while (j < text.size() && IsNameChar(text[j])) ++j;
        if (j < text.size() && text[j] == u'%') {
            out += value;
            i = j + 1;
        } else {
            // The "%", the name characters and the character that ended them stay.
            out.append(text, i, std::min(j + 1, text.size()) - i);
            i = j + 1;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    String text;
    for (size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | data[i + 1] << 8);
    const String value = u"%v%";
    FuzzCheck(ExpandVariablesWith(text, [&value](const String&) { return value; }) == Reference(text, value));
    // Names that reach the environment or the folders must not upset them.
    if (text.size() < 256) (void)ExpandVariables(text);
    return 0;
}
