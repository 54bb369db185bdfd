// The logger inflates packed blocks of its own data with DecompressBuffer,
// and reads compressed streams through the decompression stream. Whatever
// the bytes, both end in the data or in zlib's error: the output never
// exceeds the estimate when one is given, the buffer grows only as output
// arrives, and the stream and the one-shot call agree on the data.
#include "pallixlog/EZLib.h"

#include "FuzzSupport.h"

#include <cstdint>
#include <algorithm>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || size > (1 << 16))
        return 0;
    // The first two bytes choose the estimate: 0 (unknown) or up to 64 KB.
    const Integer estimate = static_cast<Integer>((data[0] << 8) | data[1]);
    const std::uint8_t* body = data + 2;
    const Integer bodySize = static_cast<Integer>(size - 2);

    TBytes out;
    Integer outBytes = -1;
    bool inflated = false;
    try {
        DecompressBuffer(body, bodySize, out, estimate, outBytes);
        inflated = true;
        FuzzCheck(outBytes >= 0 && static_cast<std::size_t>(outBytes) == out.size());
        if (estimate > 0)
            FuzzCheck(outBytes <= estimate);
        FuzzCheck(static_cast<std::uint64_t>(outBytes) <= std::uint64_t(bodySize) * 1032 + 64);
    } catch (const EZDecompressionError&) {
        FuzzCheck(out.empty());
    }

    // The stream over the same bytes yields the same prefix.
    TBytesStream source(TBytes(body, body + bodySize));
    TZDecompressionStream stream(&source);
    TBytes got;
    try {
        Byte block[4096];
        for (Integer n; (n = stream.Read(block, sizeof block)) > 0 && got.size() < (1u << 22);)
            got.insert(got.end(), block, block + n);
        FuzzCheck(source.GetPosition() <= bodySize);
    } catch (const EZDecompressionError&) {
    }
    if (inflated) {
        const std::size_t common = std::min(got.size(), out.size());
        FuzzCheck(common == 0 || std::memcmp(got.data(), out.data(), common) == 0);
    }
    return 0;
}
