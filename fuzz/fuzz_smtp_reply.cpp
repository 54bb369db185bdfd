// SMTP server replies as the client reads them: the reply code and the
// EHLO feature list over any bytes, and the feature look-ups over the
// result. Features are trimmed and hold no line breaks; a feature that is
// listed is found by its own first word (unless it begins with a number,
// which reads as a reply code).
//
// Input: the reply; the text after the first 0x00 byte, when there is one,
// is also asked for as a feature name.
#include "pallixlog/ESMTPClient.h"

#include "rtl/StrUtils.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string reply = input.substr(0, cut);

    Cardinal code = 0;
    if (SMTPReplyCode(reply, code)) Check(code <= 999999999u);

    const std::vector<String> features = ParseEhloFeatures(reply);
    for (const String& f : features) {
        Check(f == Trim(f));
        Check(f.find(u'\n') == String::npos);
        const std::size_t blank = f.find_first_of(u" =");
        const String keyword = f.substr(0, blank);
        // A leading number followed by a blank reads as a reply code.
        const bool looksCoded = !f.empty() && f[0] >= u'0' && f[0] <= u'9';
        if (!keyword.empty() && !looksCoded && keyword.find(u'\r') == String::npos)
            Check(FeaturesSupport(features, keyword));
    }
    if (cut != std::string::npos) {
        String name;
        for (std::size_t i = cut + 1; i < input.size(); ++i) name += static_cast<Char>(static_cast<unsigned char>(input[i]));
        (void)FeaturesSupport(features, name);
    }
    return 0;
}
