// The logger data container and the standalone debug stream come from a
// module's resource, its file or a file beside it. Whatever the bytes,
// reading the container ends in its data or an EInvalidDebugInformation,
// and decoding the unit tables ends in locations or none: never a read
// outside the data, a crash, or an allocation sized by a length, count or
// packed or plain size that the data cannot back. zlib is the real one.
#include "pallixlog/EDebugNative.h"

#include "FuzzSupport.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void Locate(TPXDebugInfoNative& src)
{
    static const Cardinal offsets[] = {0, 1, 0x10, 0x100, 0x1000, 0x7FFFFFFE};
    for (Cardinal off : offsets) {
        TPXLocationInfo info;
        if (src.GetLocationInfo(0x400000 + 0x1000 + off, info)) FuzzCheck(info.DebugInfo == &src);
        (void)src.GetUnitInfoByAddr(0x401000 + off);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TBytes bytes(data, data + size);

    // The container, with every callback given.
    {
        TBytesStream stream(bytes);
        Word version = 0;
        TDateTime date = 0;
        bool useMain = false, encrypted = false;
        Cardinal magic = 0;
        auto setOptions = [](TStream& s, Word, bool) {
            FuzzCheck(s.GetSize() >= 0);
            Byte buf[256];
            while (s.Read(buf, sizeof buf) > 0) {
            }
        };
        auto load = [&](TStream& s, Integer n) {
            FuzzCheck(n <= 0 || n <= s.GetSize() - s.GetPosition());
        };
        try {
            TPXDebugInfoNative::_LoadData(stream, 0, setOptions, nullptr, load, version, date, useMain, magic,
                                          encrypted);
            FuzzCheck(version <= PallixDataVersion);
        } catch (const EInvalidDebugInformation&) {
        }
    }

    // The same bytes as a standalone stream and as raw unit tables, for both
    // table generations.
    {
        TPXDebugInfoNative src(0x400000);
        if (src.UseStandaloneData(bytes)) Locate(src);
    }
    for (Word version : {Word(7007), Word(6002)}) {
        TBytesStream tables(bytes);
        TPXDebugInfoNative src(0x400000);
        src.SetExternalStream(&tables, version, u"");
        if (src.InitializeSource()) Locate(src);
    }
    return 0;
}
