// The mail senders' readers of configured text: the mail program's command
// line (from the registry) split into arguments, the URL put in for its
// "%1", the envelope address of a From option and the recipient list. Any
// text is split without an exception, no argument or address is longer
// than the text it came from, and the URL always reaches the command.
#include "pallixlog/ESendMail.h"
#include "pallixlog/ESendMailSMTP.h"
#include "rtl/Utf.h"
#include "windows/ProcessStart.h"

#include "FuzzSupport.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const String text = UTF8ToString(std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        std::size_t total = 0;
        for (const String& arg : CommandLineToArgs(text)) total += arg.size();
        FuzzCheck(total <= text.size());

        for (const String& address : SplitMailAddresses(text)) {
            FuzzCheck(!address.empty() && address.size() <= text.size());
            FuzzCheck(address.find_first_of(u",;") == String::npos);
        }
        FuzzCheck(EnvelopeAddress(text).size() <= text.size());

        static TPXMailShellSender* sender = new TPXMailShellSender;
        const String url = u"mailto:a@b.test?Subject=x%20y";
        const String command = sender->MakeCommandLine(text, url);
        if (text.find(u"%1") != String::npos && command.size() < 32700)
            FuzzCheck(command.find(url) != String::npos);
    } catch (...) {
        FuzzCheck(false);
    }
    return 0;
}
