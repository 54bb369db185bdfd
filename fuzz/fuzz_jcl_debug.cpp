// JCL-format debug data comes from a module's section or a file beside it.
// Whatever the bytes, the scanner either refuses the format or answers its
// look-ups from inside the data: never a read outside it, a crash or an
// allocation sized by a value the data cannot back.
#include "pallixlog/EDebugJcl.h"

#include "FuzzSupport.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so that the sanitizer sees any read past the end.
    std::vector<Byte> bytes(data, data + size);
    const Byte* p = bytes.empty() ? nullptr : bytes.data();
    for (bool cache : {true, false}) {
        TPXJediDebugScanner scanner(p, bytes.size(), cache);
        (void)scanner.GetModuleName();
        (void)scanner.IsModuleNameValid(u"module");
        // Offsets taken from the data itself and a few fixed ones.
        std::vector<Cardinal> offsets = {0, 1, 0x100, 0x7FFFFFFE, 0xFFFFFFFF};
        for (std::size_t i = 0; i + 4 <= bytes.size() && offsets.size() < 12; i += 37) {
            Cardinal v;
            std::memcpy(&v, p + i, 4);
            offsets.push_back(v);
        }
        for (Cardinal off : offsets) {
            Integer o1 = 0, o2 = 0;
            Cardinal start = scanner.ModuleStartFromAddr(off);
            FuzzCheck(start == 0xFFFFFFFF || start <= off);
            (void)scanner.ModuleNameFromAddr(off);
            (void)scanner.SourceNameFromAddr(off);
            (void)scanner.ProcNameFromAddr(off, o1);
            (void)scanner.LineNumberFromAddr(off, o2);
            FuzzCheck(scanner.DataToStr(static_cast<Integer>(off)).size() <= bytes.size() * 2 + 256);
        }
        if (!scanner.GetValidFormat()) break;
    }
    return 0;
}
