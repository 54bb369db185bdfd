// The known-procedure table of a module's logger data block. Whatever the
// bytes, the resolver reads only inside the block and answers either 0 or
// an address in the module's image above its headers.
#include "pallixlog/EExceptionHook.h"

#include "FuzzSupport.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const Byte id = data[0];
    // A block of exactly this size, so that a read past it is caught.
    std::vector<Byte> block(data + 1, data + size);
    const NativeUInt base = 0x10000000;
    const NativeUInt address =
        ResolveKnownProcedureIn(block.data(), static_cast<Cardinal>(block.size()), base, id);
    FuzzCheck(address == 0 || address >= base + 4096);
    return 0;
}
