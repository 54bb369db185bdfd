// SMTP server replies as the client reads them: where a reply ends, the
// reply code and the EHLO feature list over any bytes, and the feature look-ups over the
// result. Features are trimmed and hold no line breaks; a feature that is
// listed is found by its own first word (unless it begins with a number,
// which reads as a reply code).
//
// Input: the reply; the text after the first 0x00 byte, when there is one,
// is also asked for as a feature name.
#include "pallixlog/ESMTPClient.h"

#include "rtl/StrUtils.h"

#include <algorithm>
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

    // A whole reply ends with a line feed, and no line before its last one
    // could have ended it: each is a continuation ("ddd-").
    const std::size_t length = SMTPReplyLength(input);
    Check(length <= input.size());
    if (length > 0) {
        Check(input[length - 1] == '\n');
        Check(SMTPReplyLength(input.substr(0, length)) == length);
        Check(SMTPReplyLength(input.substr(0, length - 1)) == 0);
    } else {
        // Nothing in hand ended it, so the end comes only with more bytes.
        Check(SMTPReplyLength(input + "\n250 x\n") > input.size());
    }

    const std::vector<String> features = ParseEhloFeatures(reply);
    for (const String& f : features) {
        Check(f == Trim(f));
        Check(f.find(u'\n') == String::npos);
        const std::size_t blank = f.find_first_of(u" =");
        const String keyword = f.substr(0, blank);
        // A leading number followed by a blank reads as a reply code.
        const bool looksCoded = !f.empty() && f[0] >= u'0' && f[0] <= u'9';
        // Control characters are trimmed off a line when it is looked up,
        // so a keyword holding one cannot match itself.
        const bool control =
            std::any_of(keyword.begin(), keyword.end(), [](Char c) { return c < u' '; });
        if (!keyword.empty() && !looksCoded && !control) Check(FeaturesSupport(features, keyword));
    }
    if (cut != std::string::npos) {
        String name;
        for (std::size_t i = cut + 1; i < input.size(); ++i) name += static_cast<Char>(static_cast<unsigned char>(input[i]));
        (void)FeaturesSupport(features, name);
    }
    return 0;
}
