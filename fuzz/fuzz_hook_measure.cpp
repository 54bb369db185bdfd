// Code hooks over arbitrary 32-bit code in an image: hooking never
// crashes, either refuses (the routine itself back, nothing changed) or
// leaves a trampoline that ends with a jump back behind the covered bytes
// and an entry that jumps to the handler, changes no code byte outside the
// patch, and unhooking gives the code back as it was. The first input byte
// picks a hot-patch pad before the routine, a second hook, and whether the
// routine ends at the code page's end; the rest is the routine.
#include "pallixlog/EHook.h"
#include "windows/CodeView.h"

#include "FuzzSupport.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr NativeUInt kBase = 0x00400000;
constexpr std::size_t kImageSize = 0x12000;
constexpr NativeUInt kHandler = kBase + 0x10;

std::int32_t Disp(const Byte* at)
{
    std::int32_t d;
    std::memcpy(&d, at, 4);
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || size > 64) return 0;
    const Byte flags = data[0];
    const std::size_t n = size - 1;
    TImageCodeView view(kBase, kImageSize, 32);
    TImageHookMemory memory(view);
    THookedProcedures list(view, memory);
    Byte* image = view.Data();
    image[kHandler - kBase] = 0xC3;
    const NativeUInt p = (flags & 4) ? kBase + 0x1000 - n : kBase + 0x100;
    if (flags & 1) std::memset(image + (p - kBase) - 5, 0x90, 5);
    std::memcpy(image + (p - kBase), data + 1, n);
    view.SetRange(kBase, 0x1000, PAGE_EXECUTE_READ);
    const std::vector<Byte> before(image, image + 0x1000);

    const NativeUInt r = InstallProcedureHook(&list, p, kHandler);
    if (r == p) {
        FuzzCheck(GetLastError() == ERROR_GEN_FAILURE || GetLastError() == ERROR_INVALID_PARAMETER);
        FuzzCheck(list.GetCount() == 0);
        FuzzCheck(std::memcmp(image, before.data(), 0x1000) == 0);
        return 0;
    }
    FuzzCheck(list.GetCount() == 1);
    // A jump thunk at the routine's start leads to the code that is patched.
    const THookedProcedure& item = list.GetItem(0);
    const NativeUInt q = item.Procedure;
    FuzzCheck(item.Root == p && item.Trampoline == r && q >= kBase && q + 5 <= kBase + 0x1000);
    NativeUInt from = q, to = q + 5;
    if (item.TrampolineSize < 0) {
        from = q - 5;
        to = q + 2;
        FuzzCheck(image[q - kBase] == 0xEB && image[q - kBase + 1] == 0xF9);
        FuzzCheck(image[from - kBase] == 0xE9 && q + Disp(image + (from - kBase) + 1) == kHandler);
    } else {
        const Cardinal covered = item.SavedSize;
        FuzzCheck(covered >= 5 && covered <= 20 && item.TrampolineSize == Integer(covered + 5));
        FuzzCheck(r == item.TrampolineBlock && r >= kBase + 0x1000 && r + 0x1000 <= kBase + kImageSize);
        const Byte* back = image + (r - kBase) + covered;
        FuzzCheck(back[0] == 0xE9 && r + covered + 5 + Disp(back + 1) == q + covered);
        FuzzCheck(image[q - kBase] == 0xE9 && q + 5 + Disp(image + (q - kBase) + 1) == kHandler);
        FuzzCheck(std::memcmp(item.SavedBytes.data(), before.data() + (q - kBase), covered) == 0);
    }
    for (NativeUInt a = kBase; a < kBase + 0x1000; ++a)
        if (a < from || a >= to) FuzzCheck(image[a - kBase] == before[a - kBase]);

    if (flags & 2) FuzzCheck(InstallProcedureHook(&list, p, kHandler + 1) == r && list.GetCount() == 1);
    FuzzCheck(RemoveProcedureHook(&list, q));
    FuzzCheck(list.GetCount() == 0);
    FuzzCheck(std::memcmp(image, before.data(), 0x1000) == 0);
    return 0;
}
