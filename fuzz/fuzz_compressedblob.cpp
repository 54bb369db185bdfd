// Compressed blob images are read back from server columns, so their bytes
// are outside input. Whatever the bytes, reading them as a blob value ends in
// the value or in one of the blob's own errors: never a crash, a foreign
// exception, an allocation sized by a size field the stream cannot fill, or
// bytes that the stream did not produce. Plain values survive a compression
// round trip unchanged.
#include "store/MemDataBlob.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

bool Expected(const Exception& e)
{
    static const String known[] = {u"Invalid compressed blob size", u"Invalid compressed blob header",
                                   u"Invalid compressed blob data", u"Invalid uncompressed blob size",
                                   u"Range check error"};
    for (const String& m : known)
        if (e.GetMessage() == m)
            return true;
    return false;
}

template <class F>
bool Try(F f)
{
    try {
        f();
        return true;
    } catch (const Exception& e) {
        Check(Expected(e));
        return false;
    }
}

void StoreRaw(TCRBlobData* data, const std::uint8_t* bytes, std::size_t size, std::size_t split)
{
    data->Clear();
    // Two pieces, so that images split between pieces are covered too.
    for (auto [from, to] : {std::pair{std::size_t{0}, split}, std::pair{split, size}}) {
        if (from == to)
            continue;
        PPieceHeader piece = nullptr;
        TCRBlobData::AllocPiece(piece, static_cast<Integer>(to - from));
        std::memcpy(PieceData(piece), bytes + from, to - from);
        piece->Used = static_cast<Integer>(to - from);
        data->AppendPiece(piece);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size)
{
    if (size < 1 || size > (1 << 16))
        return 0;
    const std::uint8_t mode = input[0];
    const std::uint8_t* body = input + 1;
    const std::size_t bodySize = size - 1;

    // Most inputs are taken as an image body behind a correct marker, so
    // that the size field and the stream are what varies.
    std::vector<std::uint8_t> raw;
    if (mode & 1)
        raw.assign(CompressedBlobMarker, CompressedBlobMarker + 16);
    raw.insert(raw.end(), body, body + bodySize);
    const std::size_t split = raw.empty() ? 0 : (mode >> 1) % (raw.size() + 1);

    TCompressedBlob* blob = new TCompressedBlob();
    auto* data = static_cast<TCompressedBlobData*>(blob->GetData());

    // Whole read straight from the image.
    StoreRaw(data, raw.data(), raw.size(), split);
    Cardinal valueSize = 0;
    if (Try([&] { valueSize = blob->GetSize(); })) {
        // The size was accepted: it is within what the stream could expand to.
        Check(static_cast<std::uint64_t>(valueSize) <= std::uint64_t(raw.size()) * 1032);
        std::vector<Byte> whole(valueSize + 1, 0xA5);
        Cardinal got = 0;
        if (Try([&] { got = blob->Read(0, valueSize, whole.data()); })) {
            Check(got == valueSize);
            Check(whole[valueSize] == 0xA5);
            // A partial read makes the value plain, with the same bytes.
            if (valueSize > 1 && blob->GetCompressed()) {
                std::vector<Byte> rest(valueSize - 1);
                Check(Try([&] { got = blob->Read(1, 0, rest.data()); }));
                Check(got == valueSize - 1);
                Check(std::memcmp(rest.data(), whole.data() + 1, rest.size()) == 0);
                Check(!blob->GetCompressed());
            }
        }
    }

    // The decoder fed directly.
    StoreRaw(data, raw.data(), raw.size(), split);
    std::vector<Byte> out(256);
    Integer len = static_cast<Integer>(out.size());
    if (Try([&] { data->UncompressTo(out.data(), len); }))
        Check(len >= 0 && len <= static_cast<Integer>(out.size()));

    // The input as a plain value: compression never changes it.
    blob->Clear();
    blob->Write(0, static_cast<Cardinal>(bodySize), body);
    const bool looksCompressed = blob->GetCompressed();
    if (!looksCompressed) {
        blob->SetCompressed(true);
        std::vector<Byte> back(bodySize);
        Check(blob->Read(0, 0, back.data()) == bodySize);
        Check(bodySize == 0 || std::memcmp(back.data(), body, bodySize) == 0);
        blob->SetCompressed(false);
        Check(!blob->GetCompressed());
        Check(blob->GetAsBytes() == TBytes(body, body + bodySize));
    }

    blob->Free();
    return 0;
}
