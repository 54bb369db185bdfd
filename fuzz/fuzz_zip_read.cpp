// Zip archives arrive from outside when an archive is checked or extracted.
// Whatever the bytes, opening them and reading every entry, with and
// without a password, ends in the entry's bytes or in one of the reader's
// own errors: never a crash, an assertion, or an allocation sized by a
// length field that the archive does not fill.
#include "pallixlog/EZLib.h"
#include "pallixlog/EZip.h"

#include "FuzzSupport.h"

#include <cstdint>

namespace {

// The errors a damaged archive may end in.
bool Expected(const Exception& e)
{
    return dynamic_cast<const EZIPException*>(&e) != nullptr || dynamic_cast<const EZLibError*>(&e) != nullptr ||
           dynamic_cast<const EReadError*>(&e) != nullptr;
}

template <class F>
void Try(F f)
{
    try {
        f();
    } catch (const Exception& e) {
        FuzzCheck(Expected(e));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1 << 20))
        return 0;
    TBytesStream stream(TBytes(data, data + size));
    TZipFile zip;
    Try([&] {
        zip.Open(&stream, zmRead);
        const Integer count = zip.GetFileCount();
        FuzzCheck(count >= 0 && count <= 0xFFFF);
        (void)zip.GetComment();
        for (const String& password : {String(), String(u"{7D3E5A91-4C2B-4F08-9A6D-1E5B3C7F2A40}")}) {
            zip.SetPassword(password);
            for (Integer i = 0; i < count; ++i) {
                const TZipHeader info = zip.GetFileInfo(i);
                FuzzCheck(zip.IndexOf(info.FileName) <= i);
                Try([&] {
                    TBytes bytes;
                    zip.Read(i, bytes);
                    FuzzCheck(bytes.size() == info.UncompressedSize);
                    // Each byte came out of the archive: deflate expands at
                    // most about 1032 times.
                    FuzzCheck(bytes.size() <= size * 1032 + 64);
                });
                Try([&] {
                    TZipHeader local;
                    auto reader = zip.Read(i, local);
                    Byte block[4096];
                    Int64 total = 0;
                    for (Integer n; (n = reader->Read(block, sizeof block)) > 0 && total < (1 << 22);)
                        total += n;
                });
            }
        }
        zip.Close();
    });
    return 0;
}
