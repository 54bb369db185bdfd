// Configured URLs as the web senders split them: any text (UTF-8, bad
// sequences replaced) through ParseURL, which either raises its own error
// (a port past 65535) or gives pieces that are trimmed and free of the
// separators they were cut at; BuildURL over the pieces never fails.
#include "pallixlog/ESendWeb.h"

#include "rtl/StrUtils.h"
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
    const String url = UTF8ToString(std::string_view(reinterpret_cast<const char*>(data), size));
    TPXURLParts parts;
    try {
        parts = ParseURL(url);
    } catch (const EPXURLError&) {
        return 0;
    }
    for (const String* piece : {&parts.User, &parts.Password, &parts.Host, &parts.Path})
        Check(*piece == Trim(*piece));
    Check(parts.Host.find(u'/') == String::npos && parts.Host.find(u'\\') == String::npos);
    Check(parts.Host.find(u':') == String::npos);
    Check(parts.Path.find(u'\\') == String::npos);
    (void)BuildURL(parts.Scheme, parts.User, parts.Password, parts.Host, parts.Port, parts.Path);
    return 0;
}
