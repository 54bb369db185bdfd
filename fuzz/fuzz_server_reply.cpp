// The upload server's tagged reply as the HTTP sender reads it: any text
// (UTF-8, bad sequences replaced) through ParseServerReply and the tag
// extraction under it. A message goes to exactly one side, by the status's
// sign; a tag scan never moves the position backwards or past the end.
#include "pallixlog/ESendWeb.h"

#include "rtl/Utf.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool ok)
{
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const String text = UTF8ToString(std::string_view(reinterpret_cast<const char*>(data), size));
    TResponse response;
    ParseServerReply(text, 0, response);
    if (static_cast<Integer>(response.SendResult) < 0)
        Check(response.SuccessMessage.empty());
    else
        Check(response.ErrorMessage.empty());

    Integer position = 1;
    (void)ExtractTagText(text, u"<a>", {u"</a>", u"<b>"}, position);
    Check(position >= 1 && static_cast<std::size_t>(position) <= text.size() + 1);
    (void)DecodeHTMLEntities(text);
    return 0;
}
