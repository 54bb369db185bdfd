// A build step of the service executable: appends the exception logger's
// data block to the linked program, the form of the logger's module data
// that a program file carries on this platform. The logger starts only in
// a module that carries its data, and reads the module's stored options
// from it (the block embedded in the logger, EStoredOptionsBlock.inc).
//
// The tail: version word, compilation date, the options text as a length
// and that many bytes, the debug information as a length and that many
// bytes (none here), then the block's length and the signature.
//
//   appendloggerdata [--inactive] <program>
//
// --inactive stores the options with "Activate" off: the program carries
// the logger's data, but the logger stays inactive and the program's
// messages and errors take their way as without it. A program that already
// ends in a data block is left as it is.
#include "pallixlog/EClasses.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EStoredOptions.h"
#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/Utf.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

constexpr std::uint32_t kSignature = 0x700FAB10;

template <class T>
void Put(std::string& out, T value)
{
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

std::string DataTail(bool inactive)
{
    std::string options = UnpackStoredOptions(StoredOptionsBlock());
    if (inactive) {
        // Lines are "key=value" separated by CR LF; the first line follows
        // the byte-order mark.
        const std::string on = "Activate=1\r\n";
        std::size_t at = options.find("\nActivate=1\r\n");
        if (at != std::string::npos) {
            ++at;
        } else if (options.compare(3, on.size(), on) == 0) {
            at = 3;
        } else {
            throw Exception(u"the stored options have no \"Activate=1\" line");
        }
        options.replace(at, on.size(), "Activate=0\r\n");
    }
    std::string block;
    Put<std::uint16_t>(block, PallixLogOptionsVersion);
    Put<double>(block, Now());
    Put<std::uint32_t>(block, static_cast<std::uint32_t>(options.size()));
    block += options;
    Put<std::uint32_t>(block, 0);
    std::string tail = block;
    Put<std::uint32_t>(tail, static_cast<std::uint32_t>(block.size()));
    Put<std::uint32_t>(tail, kSignature);
    return tail;
}

} // namespace

int main(int argc, char** argv)
{
    const bool inactive = argc == 3 && std::strcmp(argv[1], "--inactive") == 0;
    if (argc != 2 && !inactive) {
        std::cerr << "usage: appendloggerdata [--inactive] <program>\n";
        return 2;
    }
    const char* program = argv[argc - 1];
    try {
        if (ModuleHasDataTail(0, UTF8ToString(program))) return 0;
        std::ofstream out(program, std::ios::binary | std::ios::app);
        out << DataTail(inactive);
        out.close();
        if (!out) {
            std::cerr << "appendloggerdata: cannot write " << program << "\n";
            return 1;
        }
    } catch (const Exception& e) {
        std::cerr << "appendloggerdata: " << StringToUTF8(e.GetMessage()) << "\n";
        return 1;
    }
    return 0;
}
