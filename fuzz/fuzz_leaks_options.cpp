// The memory filter's options as a module's logger data block stores them
// (the current and the old format). Whatever the bytes, decoding gives a
// record or says there is none, never reads past the block, and a refused
// block leaves an all-zero record and no request for the executable's.
#include "pallixlog/EMemLeaks.h"

#include "FuzzSupport.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A block of exactly this size, so that a read past it is caught.
    std::vector<Byte> block(data, data + size);
    TPallixLeaksOptions options;
    options.Bytes[0] = 0xFF;
    bool useMainModule = true;
    if (!DecodeStoredLeaksOptions(block.data(), block.size(), options, useMainModule)) {
        FuzzCheck(!useMainModule);
        for (Byte b : options.Bytes) FuzzCheck(b == 0);
    }
    return 0;
}
