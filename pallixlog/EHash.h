// Checksums and hashes of the exception logger: CRC-32 (zip entries, the
// debug-information cipher's password cache), CRC-16 (exception BugIDs),
// MD5 (cipher keys) and the 65599 multiplicative hash that orders the
// name=value store. The logger keeps its own MD5 because the database
// library's must not be linked into the logger, which starts before it.
#pragma once

#include "rtl/RtlTypes.h"

#include <cstddef>

// ISO-HDLC CRC-32; a null buffer or a length of 0 gives 0.
Cardinal CalcCRC32(const void* buffer, std::size_t length);
// One table step without the start and end inversions (the zip writer
// inverts itself).
Cardinal UpdateCRC32(Cardinal reg, Byte b);
// XMODEM CRC-16 over the UTF-8 bytes of the text.
Word CalcCRC16(StringView text);

struct TMD5Digest {
    Byte Bytes[16];
};
void CalcMD5(const void* buffer, std::size_t length, TMD5Digest& digest);

// h = h * 65599 + b over the bytes, modulo 2^32.
Cardinal HashBytes65599(const void* buffer, std::size_t length);
