// Query-notification messages (XML from the server's queue) through the
// change notification's decoder: any text leaves it without an exception.
#include "sqlserver/MSAccess.h"

#include "FuzzSupport.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Pairs of bytes are UTF-16 code units, as the server sends the body.
    String xml;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        xml += static_cast<Char>(data[i] | (data[i + 1] << 8));
    TMSNotificationParser parser;
    try {
        parser.ProcessMessage(xml);
    } catch (...) {
        FuzzCheck(false);
    }
    return 0;
}
