// pxoptions: writes the service's stored logger options, the options block
// that the service carries in its own logger data.
//
// The block is the options text of the values below as the options object
// saves it with a byte-order mark (UTF-8, one key=value line per option,
// sorted by key without regard to case, CR LF between lines and none after
// the last), packed with zlib's deflate. The service embeds it
// (pallixlog/EStoredOptionsBlock.inc, written by --embed) and loads it at
// start-up with version 7007.
//
//   pxoptions <block.bin>          the packed block
//   pxoptions --text <file>        the plain options text
//   pxoptions --embed <file.inc>   the block as a C++ byte list
//   pxoptions --check <file.inc>   exit 1 unless the embedded block unpacks
//                                  to the text these values give
//
// Two values are this system's own choice and stay fixed: the placeholder
// sender address "crashreports@example.com" and the project identifier
// {6F1C2A5E-3B7D-4E09-9A42-5D8C0B1E7F34}.
#include "pallixlog/EClasses.h"
#include "pallixlog/EStoredOptions.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EZLib.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "rtl/Utf.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::string PackedBlock(const std::string& text)
{
    TMemoryStream packed;
    {
        TZCompressionStream deflate(zcDefault, &packed);
        deflate.WriteBuffer(text.data(), static_cast<Integer>(text.size()));
        deflate.Finish();
    }
    return std::string(static_cast<const char*>(packed.GetMemory()), static_cast<std::size_t>(packed.GetSize()));
}

std::string EmbedText(const std::string& block)
{
    std::ostringstream out;
    out << "// The service's stored logger options, packed; written by tools/pxoptions --embed.\n";
    out << "// " << block.size() << " bytes.\n";
    for (std::size_t i = 0; i < block.size(); ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X,", static_cast<unsigned char>(block[i]));
        out << hex << ((i % 16 == 15 || i + 1 == block.size()) ? "\n" : " ");
    }
    return out.str();
}

bool WriteAll(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

bool ReadAll(const std::string& path, std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The byte list of an --embed file.
std::string ParseEmbed(const std::string& text)
{
    std::string bytes;
    for (std::size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2))
        bytes += static_cast<char>(std::stoi(text.substr(at + 2, 2), nullptr, 16));
    return bytes;
}

int Usage()
{
    std::cerr << "usage: pxoptions <block.bin> | --text <file> | --embed <file.inc> | --check <file.inc>\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        FillDefaultTexts();
        std::string text = StoredOptionsText();
        if (argc == 2 && argv[1][0] != '-') return WriteAll(argv[1], PackedBlock(text)) ? 0 : 1;
        if (argc != 3) return Usage();
        std::string option = argv[1], path = argv[2];
        if (option == "--text") return WriteAll(path, text) ? 0 : 1;
        if (option == "--embed") return WriteAll(path, EmbedText(PackedBlock(text))) ? 0 : 1;
        if (option == "--check") {
            std::string embedded;
            if (!ReadAll(path, embedded)) {
                std::cerr << path << ": cannot read\n";
                return 1;
            }
            if (UnpackStoredOptions(ParseEmbed(embedded)) != text) {
                std::cerr << path << ": the embedded block differs from the stored values; "
                          << "write it again with pxoptions --embed\n";
                return 1;
            }
            return 0;
        }
        return Usage();
    } catch (const std::exception& e) {
        std::cerr << "pxoptions: " << e.what() << "\n";
        return 1;
    }
}
