// Service Broker message bodies (XML from the server) through the field
// reader of the broker: any text gives two lists of the same length and no
// exception leaves the reader (the reader is lenient, so names of a broken
// text need not stand in it as they are).
#include "sqlserver/MSServiceBroker.h"

#include "FuzzSupport.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Pairs of bytes are UTF-16 code units, as the server sends the body.
    String xml;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        xml += static_cast<Char>(data[i] | (data[i + 1] << 8));
    TStringList names;
    TStringList values;
    try {
        MSBrokerMessageFields(xml, &names, &values);
    } catch (...) {
        FuzzCheck(false);
    }
    FuzzCheck(names.GetCount() == values.GetCount());
    return 0;
}
