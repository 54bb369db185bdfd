// The service's stored logger options: the options set that governs the
// logger in this program before the site's crash-report policy adjusts it
// at run time.
//
// The values are kept here as the one source; tools/pxoptions turns them
// into the options block (UTF-8 text with a byte-order mark, sorted
// key=value lines separated by CR LF, packed with zlib's deflate), and the
// block is embedded in the program (EStoredOptionsBlock.inc). At start-up
// the block is unpacked and loaded once, with the data version 7007.
//
// Two values are this system's own choice: the placeholder sender address
// "crashreports@example.com" and the project identifier
// {6F1C2A5E-3B7D-4E09-9A42-5D8C0B1E7F34}.
#pragma once

#include "rtl/RtlTypes.h"

#include <cstddef>
#include <string>
#include <string_view>

class TPallixModuleOptions;

// One stored option: the key and its value (decoded).
struct TStoredOption {
    const Char* Key;
    const Char* Value;
};
// The 137 stored options, version included, in no particular order.
const TStoredOption* StoredOptionValues(std::size_t& count);

// The block's text (UTF-8 bytes with the byte-order mark) as the options
// object saves these values.
std::string StoredOptionsText();
// The embedded block, packed.
std::string_view StoredOptionsBlock();
// The text of a packed block; raises EZDecompressionError when it does not
// unpack.
std::string UnpackStoredOptions(std::string_view block);
// Unpacks the block and loads it into the options once (LoadFromStreamOnce
// with version 7007).
void LoadStoredOptions(TPallixModuleOptions& options, std::string_view block = StoredOptionsBlock());
