// The instruction decoder over arbitrary bytes in both modes: it never
// crashes, every record advances (End > Start), and its text is never
// empty. The first input byte picks the mode and how much of the buffer is
// code; the rest is the code, followed by unreadable memory.
#include "pallixlog/EDisAsm.h"
#include "windows/CodeView.h"

#include "FuzzSupport.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || size > 4096) return 0;
    const bool wide = (data[0] & 1) != 0;
    const bool anyReadable = (data[0] & 2) != 0;
    const NativeUInt base = wide ? 0x140000000ull : 0x00400000;
    TImageCodeView view(base, 0x2000, wide ? 64 : 32);
    view.SetRange(base, 0x1000, anyReadable ? PAGE_READONLY : PAGE_EXECUTE_READ);
    const std::size_t n = size - 1;
    // The code ends at the page's end, so a decode can run off it.
    const NativeUInt start = base + 0x1000 - n;
    std::memcpy(view.Data() + (start - base), data + 1, n);

    for (NativeUInt at = start; at < base + 0x1000;) {
        TInstruction in;
        DisassembleInstruction(at, anyReadable, in, view);
        FuzzCheck(in.End > in.Start);
        FuzzCheck(in.Valid ? in.End - in.Start <= 24 : in.End == in.Start + 1);
        FuzzCheck(!InstructionToText(in).empty());
        Cardinal length = 0;
        GetInstructionLength(at, length, view);
        at = in.End;
    }
    FindCallBeforeReturnAddr(base + 0x1000, true, view);
    GetCodeSizeToReturn(start, static_cast<Cardinal>(n), view);
    return 0;
}
