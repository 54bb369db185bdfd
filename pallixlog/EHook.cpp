// Code hooks and import hooks (see EHook.h). The patching works on whole
// instructions measured by the logger's decoder, so the same routine
// patches 32-bit code in an image view and this process's x86-64 code; only
// the stubs (E9 rel32 against FF 25 with an 8-byte cell) and the reach of a
// 32-bit displacement differ.
#include "pallixlog/EHook.h"

#include "pallixlog/EDisAsm.h"
#include "pallixlog/EEncoding.h"
#include "pallixlog/ELowLevel.h"
#include "rtl/Collation.h"
#include "rtl/HoldOff.h"
#include "rtl/Utf.h"
#include "windows/ImageHlp.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

THookedProcedures* g_procedures = nullptr;
THookedDLLProcedures* g_dllProcedures = nullptr;
TKnownProcedureResolver g_resolver = nullptr;
int g_hookModuleCount = 0;

constexpr Cardinal kBlockSize = 0x1000;   // one page of trampoline
constexpr Cardinal kShortStubTop = 128;   // stubs for 8- and 16-bit displacements lie below
constexpr Cardinal kHandlerStubAt = 48;   // a far handler's stub in 64-bit code
constexpr Cardinal kMaxCopied = 5 + 15;   // at most one instruction beyond the first 4 bytes

bool Wide(const TCodeView& view) { return view.AddressBits() == 64; }

NativeUInt AddressMask(const TCodeView& view)
{
    return Wide(view) ? ~NativeUInt(0) : NativeUInt(0xFFFFFFFF);
}

bool FitsRel32(NativeInt value) { return value >= INT32_MIN && value <= INT32_MAX; }

// The displacement of a jump from "from" (the next instruction) to target,
// or false when 32 bits do not reach. In 32-bit code everything is in reach.
bool Rel32(NativeUInt from, NativeUInt target, const TCodeView& view, std::int32_t& disp)
{
    NativeUInt diff = (target - from) & AddressMask(view);
    if (!Wide(view)) {
        disp = static_cast<std::int32_t>(static_cast<std::uint32_t>(diff));
        return true;
    }
    auto value = static_cast<NativeInt>(diff);
    if (!FitsRel32(value)) return false;
    disp = static_cast<std::int32_t>(value);
    return true;
}

void PutJump(Byte* at, std::int32_t disp)
{
    at[0] = 0xE9;
    std::memcpy(at + 1, &disp, 4);
}

// Stub bytes that jump to target from address: E9 rel32 where it reaches,
// else FF 25 with the 8-byte cell right behind (64-bit only).
Cardinal MakeStub(NativeUInt address, NativeUInt target, const TCodeView& view, Byte* out)
{
    std::int32_t disp = 0;
    if (Rel32(address + 5, target, view, disp)) {
        PutJump(out, disp);
        return 5;
    }
    assert(Wide(view));
    out[0] = 0xFF;
    out[1] = 0x25;
    std::memset(out + 2, 0, 4);
    std::uint64_t cell = target;
    std::memcpy(out + 6, &cell, 8);
    return 14;
}

Cardinal StubSize(const TCodeView& view) { return Wide(view) ? 14 : 5; }

bool IsReturn(const TInstruction& in)
{
    if (in.Map != 0) return false;
    switch (in.OpcodeByte) {
    case 0xC2:
    case 0xC3:
    case 0xCA:
    case 0xCB:
    case 0xCF:
        return true;
    default:
        return false;
    }
}

// Two-byte no-ops that may stand at a hot-patchable entry. MOV EDI, EDI
// clears the upper half of RDI in 64-bit code, so there only the pad of a
// patchable function entry counts.
bool IsHotPatchEntry(const Byte* code, const TCodeView& view)
{
    if (code[0] == 0x66 && code[1] == 0x90) return true;
    if (code[0] == 0x90 && code[1] == 0x90) return true;
    return !Wide(view) && code[0] == 0x8B && code[1] == 0xFF;
}

bool IsAppliedHotPatch(NativeUInt address, const TCodeView& view, NativeUInt* continuation = nullptr)
{
    Byte code[7];
    if (address < 5 || !view.Read(address - 5, code, 7)) return false;
    if (code[0] != 0xE9 || code[5] != 0xEB || code[6] != 0xF9) return false;
    if (continuation) {
        std::int32_t disp;
        std::memcpy(&disp, code + 1, 4);
        *continuation = (address + static_cast<NativeInt>(disp)) & AddressMask(view);
    }
    return true;
}

struct TMeasure {
    enum TKind { mkRefused, mkHotPatch, mkNormal } Kind = mkRefused;
    NativeUInt Continuation = 0; // hot patch
    Cardinal Covered = 0;        // normal
};

TMeasure Measure(NativeUInt p, const TCodeView& view)
{
    TMeasure m;
    Byte head[2];
    if (!view.Read(p, head, 2)) return m;
    if (head[0] == 0xCC) return m;
    Byte pad[5];
    if (IsHotPatchEntry(head, view) && p >= 5 && view.Read(p - 5, pad, 5) &&
        std::all_of(pad, pad + 5, [](Byte b) { return b == 0x90; })) {
        m.Kind = TMeasure::mkHotPatch;
        m.Continuation = p + 2;
        return m;
    }
    if (IsAppliedHotPatch(p, view, &m.Continuation)) {
        m.Kind = TMeasure::mkHotPatch;
        return m;
    }
    Cardinal covered = 0;
    while (covered < 5) {
        TInstruction in;
        if (!DisassembleInstruction(p + covered, false, in, view) || in.End <= in.Start || IsReturn(in))
            return m;
        covered += static_cast<Cardinal>(in.End - in.Start);
    }
    assert(covered <= kMaxCopied);
    m.Kind = TMeasure::mkNormal;
    m.Covered = covered;
    return m;
}

bool PlainWrite(TCodeView& view, NativeUInt address, const void* bytes, std::size_t count)
{
    if (count == 0) return true;
    WriteCodeBytes(address, bytes, count, view);
    return GetLastError() == ERROR_SUCCESS;
}

// One store of 2 or 8 bytes; x86 makes such a store atomic when it stays
// within a cache line, aligned or not.
void Store2(NativeUInt address, std::uint16_t value)
{
    asm volatile("movw %w1, (%0)" : : "r"(address), "r"(value) : "memory");
}

void Store8(NativeUInt address, std::uint64_t value)
{
    asm volatile("movq %1, (%0)" : : "r"(address), "r"(value) : "memory");
}

// Changes the first count (<= 5) bytes of live code so that a thread
// entering the routine sees either the old or the new bytes, never a mix:
// one 8-byte store when the bytes share a cache line, else a 2-byte jump to
// itself first, the rest, and the first two bytes last.
bool AtomicEntryWrite(TCodeView& view, NativeUInt address, const Byte* bytes, Cardinal count)
{
    assert(count >= 2 && count <= 5);
    const NativeUInt line = address & 63;
    Byte current[8];
    const bool oneLine = line <= 56 && view.Read(address, current, 8);
    if (!oneLine && line == 63) return PlainWrite(view, address, bytes, count);
    Cardinal oldProtect = 0;
    if (!view.Protect(address, oneLine ? 8 : count, PAGE_EXECUTE_READWRITE, oldProtect)) return false;
    if (oneLine) {
        std::memcpy(current, bytes, count);
        std::uint64_t value;
        std::memcpy(&value, current, 8);
        Store8(address, value);
    } else {
        Store2(address, 0xFEEB); // EB FE: entering threads wait here
        if (count > 2) std::memcpy(reinterpret_cast<void*>(address + 2), bytes + 2, count - 2);
        std::uint16_t first;
        std::memcpy(&first, bytes, 2);
        Store2(address, first);
    }
    Cardinal ignored = 0;
    view.Protect(address, oneLine ? 8 : count, oldProtect, ignored);
    view.FlushInstructionCache(address, count);
    return true;
}

// Writes new entry bytes: those past the first five (never reached from
// the entry while the jump is in place) first, the entry itself last and,
// in this process, in one step.
bool WriteEntry(TCodeView& view, NativeUInt address, const Byte* bytes, Cardinal count)
{
    if (count > 5 && !PlainWrite(view, address + 5, bytes + 5, count - 5)) return false;
    const Cardinal head = std::min<Cardinal>(count, 5);
    if (&view != &ProcessCodeView() || head < 2) return PlainWrite(view, address, bytes, head);
    return AtomicEntryWrite(view, address, bytes, head);
}

// Makes up to 15 bytes at an address readable and executable for the
// patching and puts the protection back afterwards. The change stays
// inside the region holding the address: a neighbouring region is not
// code, must not become decodable as such, and would get the first
// region's protection back.
class TProtectGuard {
public:
    TProtectGuard(TCodeView& view, NativeUInt address) : FView(view), FAddress(address)
    {
        TMemoryBasicInformation info;
        if (!view.Query(address, info) || info.State != MEM_COMMIT) return;
        FCount = static_cast<std::size_t>(std::min<NativeUInt>(15, info.BaseAddress + info.RegionSize - address));
        FChanged = view.Protect(address, FCount, PAGE_EXECUTE_READ, FOld);
    }
    ~TProtectGuard()
    {
        Cardinal ignored = 0;
        if (FChanged && FOld != PAGE_EXECUTE_READ) FView.Protect(FAddress, FCount, FOld, ignored);
    }
    TProtectGuard(const TProtectGuard&) = delete;
    TProtectGuard& operator=(const TProtectGuard&) = delete;

private:
    TCodeView& FView;
    NativeUInt FAddress;
    std::size_t FCount = 0;
    Cardinal FOld = 0;
    bool FChanged = false;
};

// --- this process's trampoline memory ----------------------------------------

class TProcessHookMemory : public THookMemory {
public:
    bool AllocateAt(NativeUInt address, std::size_t size) override
    {
        void* p = ::mmap(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED) return false;
        if (reinterpret_cast<NativeUInt>(p) != address) { // a kernel that ignores the flag
            ::munmap(p, size);
            return false;
        }
        return true;
    }
    NativeUInt AllocateAnywhere(std::size_t size) override
    {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? 0 : reinterpret_cast<NativeUInt>(p);
    }
    void Release(NativeUInt block, std::size_t size) override { ::munmap(reinterpret_cast<void*>(block), size); }
};

} // namespace

THookMemory& ProcessHookMemory()
{
    static TProcessHookMemory memory;
    return memory;
}

bool TImageHookMemory::AllocateAt(NativeUInt address, std::size_t size)
{
    const NativeUInt base = FView.Base();
    TMemoryBasicInformation info;
    if (address < base || !FView.Query(address, info) || info.AllocationBase == 0) return false;
    // Reserved (never marked) parts of the image are free for blocks, and
    // so are blocks given back (the view keeps them as inaccessible ranges).
    auto released = std::find_if(FReleased.begin(), FReleased.end(),
                                 [&](const TBlock& b) { return b.Address == address && b.Size == size; });
    if (released != FReleased.end()) {
        FReleased.erase(released);
    } else if (info.State != MEM_RESERVE || info.RegionSize < size) {
        return false;
    }
    FView.SetRange(address, size, PAGE_READWRITE);
    std::memset(FView.Data() + (address - base), 0, size);
    FBlocks.push_back({address, size});
    return true;
}

NativeUInt TImageHookMemory::AllocateAnywhere(std::size_t size)
{
    for (NativeUInt at = FView.Base(); at + size > at; at += Granularity()) {
        TMemoryBasicInformation info;
        if (!FView.Query(at, info) || info.AllocationBase == 0) return 0;
        if (AllocateAt(at, size)) return at;
    }
    return 0;
}

void TImageHookMemory::Release(NativeUInt block, std::size_t size)
{
    auto it = std::find_if(FBlocks.begin(), FBlocks.end(), [&](const TBlock& b) { return b.Address == block; });
    assert(it != FBlocks.end() && it->Size == size);
    FBlocks.erase(it);
    FReleased.push_back({block, size});
    FView.SetRange(block, size, PAGE_NOACCESS);
}

NativeUInt AllocateNearCode(NativeUInt address, std::size_t size, const TCodeView& view, THookMemory& memory)
{
    const NativeUInt granularity = memory.Granularity();
    TMemoryBasicInformation info;
    if (!view.Query(address, info) || info.BaseAddress == 0 || info.RegionSize == 0) {
        NativeUInt block = memory.AllocateAnywhere(size);
        std::int32_t ignored;
        if (block != 0 && !(Rel32(address, block, view, ignored) && Rel32(block + size, address, view, ignored))) {
            memory.Release(block, size);
            return 0;
        }
        return block;
    }
    // Each failed candidate skips the whole region in its way, so the walk
    // ends within a bounded number of steps.
    for (int guard = 0; guard < 65536; ++guard) {
        NativeUInt end = info.BaseAddress + info.RegionSize;
        if (end < info.BaseAddress) return 0;
        NativeUInt candidate = end / granularity * granularity + granularity;
        if (candidate < end || candidate + size < candidate || candidate > view.MaxApplicationAddress()) return 0;
        std::int32_t disp;
        if (!Rel32(address, candidate + size, view, disp)) return 0; // beyond a jump's reach
        if (memory.AllocateAt(candidate, size)) return candidate;
        if (!view.Query(candidate, info) || info.RegionSize == 0) return 0;
    }
    return 0;
}

// --- code hooks ---------------------------------------------------------------

THookedProcedures::THookedProcedures(TCodeView& view, THookMemory& memory) : FView(view), FMemory(memory) {}

THookedProcedures::~THookedProcedures()
{
    while (!FItems.empty()) Delete(GetCount() - 1);
}

const THookedProcedure& THookedProcedures::GetItem(Integer index) const
{
    assert(index >= 0 && index < GetCount());
    return FItems[static_cast<std::size_t>(index)];
}

void THookedProcedures::Delete(Integer index)
{
    assert(index >= 0 && index < GetCount());
    THookedProcedure& item = FItems[static_cast<std::size_t>(index)];
    if (item.TrampolineSize > 0 && item.TrampolineBlock != 0) FMemory.Release(item.TrampolineBlock, kBlockSize);
    FItems.erase(FItems.begin() + index);
}

NativeUInt THookedProcedures::HookProcedure(NativeUInt procedure, NativeUInt handler, NativeUInt root)
{
    // A routine is hooked once, whoever asks: a second handler for it
    // gets the first hook's trampoline. Matching on the handler alone
    // would leave a second routine with the same handler unpatched.
    for (const THookedProcedure& item : FItems)
        if (item.Procedure == procedure || item.Procedure == root || item.Root == procedure || item.Root == root ||
            item.Trampoline == procedure) {
            SetLastError(ERROR_SUCCESS);
            return item.Trampoline;
        }

    // Room for the record first: a routine patched but not listed could
    // never be given back.
    FItems.reserve(FItems.size() + 1);
    TProtectGuard guard(FView, procedure);
    TMeasure m = Measure(procedure, FView);
    switch (m.Kind) {
    case TMeasure::mkHotPatch:
        return HookHotPatch(procedure, handler, root, m.Continuation);
    case TMeasure::mkNormal:
        return HookNormal(procedure, handler, root, m.Covered);
    case TMeasure::mkRefused:
        break;
    }
    return 0;
}

NativeUInt THookedProcedures::HookHotPatch(NativeUInt procedure, NativeUInt handler, NativeUInt root,
                                           NativeUInt continuation)
{
    THookedProcedure item;
    item.SavedBytes.resize(7);
    if (!FView.Read(procedure - 5, item.SavedBytes.data(), 7)) return 0;
    std::int32_t disp;
    if (!Rel32(procedure, handler, FView, disp)) return 0;
    Byte jump[5];
    PutJump(jump, disp);
    // The pad is never run, so it changes first; the entry's two bytes in
    // one store last.
    if (!PlainWrite(FView, procedure - 5, jump, 5)) return 0;
    const Byte back[2] = {0xEB, 0xF9};
    if (!WriteEntry(FView, procedure, back, 2)) {
        PlainWrite(FView, procedure - 5, item.SavedBytes.data(), 5);
        return 0;
    }
    item.Root = root;
    item.Procedure = procedure;
    item.Handler = handler;
    item.Trampoline = continuation;
    item.TrampolineBlock = 0;
    item.TrampolineSize = -1;
    item.SavedSize = 0;
    FItems.push_back(std::move(item));
    SetLastError(ERROR_SUCCESS);
    return continuation;
}

NativeUInt THookedProcedures::HookNormal(NativeUInt procedure, NativeUInt handler, NativeUInt root, Cardinal covered)
{
    std::vector<Byte> saved(covered);
    if (!FView.Read(procedure, saved.data(), covered)) return 0;

    // The trampoline is built in a local page and written in one go.
    std::vector<Byte> page(kBlockSize, 0x90);
    std::memcpy(page.data(), saved.data(), covered);
    const NativeUInt block = AllocateNearCode(procedure, kBlockSize, FView, FMemory);
    if (block == 0) return 0;
    auto fail = [&]() -> NativeUInt {
        FMemory.Release(block, kBlockSize);
        return 0;
    };

    const Cardinal stubSize = StubSize(FView);
    Cardinal longStubs = kBlockSize;
    Cardinal shortStubs = kShortStubTop;
    for (Cardinal offset = 0; offset < covered;) {
        TInstruction in;
        if (!DisassembleInstruction(procedure + offset, false, in, FView)) return fail();
        const auto length = static_cast<Cardinal>(in.End - in.Start);
        const NativeUInt copyEnd = block + offset + length;
        if (in.HasRelTarget && in.ImmSize > 0 && in.DispSize == 0) {
            const NativeUInt target = in.Target;
            // A branch into the bytes the jump replaces would land inside
            // it; a call there would hand the trampoline's address to code
            // that takes it for its own.
            const NativeUInt last = in.IsCall ? procedure + covered : procedure + covered - 1;
            if (target > procedure && target <= last) return fail();
            Cardinal& top = in.ImmSize == 4 ? longStubs : shortStubs;
            const Cardinal at = (top - stubSize) & ~Cardinal(15);
            top = at;
            assert(at >= kMaxCopied + 5 + (Wide(FView) ? 14 : 0) + 16);
            MakeStub(block + at, target, FView, page.data() + at);
            const Cardinal immAt = static_cast<Cardinal>(in.ImmPtr - in.Start) + offset;
            const auto disp = static_cast<NativeInt>(block + at - copyEnd);
            if (in.ImmSize == 4) {
                auto d = static_cast<std::int32_t>(disp);
                std::memcpy(page.data() + immAt, &d, 4);
            } else if (in.ImmSize == 2) {
                auto d = static_cast<std::int16_t>(disp);
                std::memcpy(page.data() + immAt, &d, 2);
            } else {
                assert(disp > 0 && disp <= 127);
                page[immAt] = static_cast<Byte>(disp);
            }
        } else if (in.RipRelative && in.DispSize == 4) {
            const NativeUInt operand = in.End + static_cast<NativeInt>(in.Disp);
            const auto disp = static_cast<NativeInt>(operand - copyEnd);
            if (!FitsRel32(disp)) return fail();
            auto d = static_cast<std::int32_t>(disp);
            std::memcpy(page.data() + (in.DispPtr - in.Start) + offset, &d, 4);
        }
        offset += length;
    }
    std::int32_t back;
    if (!Rel32(block + covered + 5, procedure + covered, FView, back)) return fail();
    PutJump(page.data() + covered, back);

    // The entry jumps to the handler, through a stub in the block when the
    // handler lies beyond a 32-bit displacement.
    Byte entry[5];
    std::int32_t toHandler;
    if (Rel32(procedure + 5, handler, FView, toHandler)) {
        PutJump(entry, toHandler);
    } else {
        MakeStub(block + kHandlerStubAt, handler, FView, page.data() + kHandlerStubAt);
        if (!Rel32(procedure + 5, block + kHandlerStubAt, FView, toHandler)) return fail();
        PutJump(entry, toHandler);
    }

    Cardinal old = 0;
    if (!FView.Protect(block, kBlockSize, PAGE_EXECUTE_READWRITE, old) ||
        !FView.Write(block, page.data(), kBlockSize))
        return fail();
    FView.Protect(block, kBlockSize, PAGE_EXECUTE_READ, old);
    FView.FlushInstructionCache(block, kBlockSize);

    // Only the jump changes: the bytes behind it stay as they were, so a
    // thread already past the entry finishes the instructions it is in.
    if (!WriteEntry(FView, procedure, entry, 5)) return fail();

    THookedProcedure item;
    item.Root = root;
    item.Procedure = procedure;
    item.Handler = handler;
    item.Trampoline = block;
    item.TrampolineBlock = block;
    item.TrampolineSize = static_cast<Integer>(covered + 5);
    item.SavedBytes = std::move(saved);
    item.SavedSize = covered;
    FItems.push_back(std::move(item));
    SetLastError(ERROR_SUCCESS);
    return block;
}

bool THookedProcedures::UnhookProcedure(NativeUInt address)
{
    for (Integer i = 0; i < GetCount(); ++i) {
        const THookedProcedure& item = FItems[static_cast<std::size_t>(i)];
        if (item.Procedure != address && item.Trampoline != address && item.Handler != address) continue;
        bool ok;
        if (item.TrampolineSize < 0) {
            Byte bytes[7] = {0x90, 0x90, 0x90, 0x90, 0x90, 0x8B, 0xFF};
            if (item.SavedBytes.size() == 7) std::memcpy(bytes, item.SavedBytes.data(), 7);
            // The entry first, so that no thread jumps into the pad after
            // it changed back.
            ok = WriteEntry(FView, item.Procedure, bytes + 5, 2) && PlainWrite(FView, item.Procedure - 5, bytes, 5);
        } else {
            ok = WriteEntry(FView, item.Procedure, item.SavedBytes.data(), item.SavedSize);
        }
        if (!ok) {
            SetLastError(ERROR_GEN_FAILURE);
            return false;
        }
        Delete(i);
        SetLastError(ERROR_SUCCESS);
        return true;
    }
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
}

THookedProcedures* HookedProcedures() { return g_procedures; }

NativeUInt InstallProcedureHook(THookedProcedures* list, NativeUInt procedure, NativeUInt handler)
{
    if (list == nullptr) {
        SetLastError(ERROR_BAD_ENVIRONMENT);
        return procedure;
    }
    const TCodeView& view = list->GetView();
    if (procedure == 0 || handler == 0 || procedure == handler || !IsExecutableMemory(procedure, 5, view) ||
        !IsExecutableMemory(handler, 1, view)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return procedure;
    }
    NativeUInt h = GetJumpTarget(handler, view);
    if (h != procedure) handler = h;
    NativeUInt p = procedure;
    // Thunks may chain; a loop of jumps is cut off.
    std::vector<NativeUInt> hops;
    while (hops.size() < 64 && !IsAppliedHotPatch(p, view)) {
        NativeUInt next = GetJumpTarget(p, view);
        if (next == p || next == handler) break;
        hops.push_back(p);
        p = next;
    }
    if (p == 0 || p == handler || !IsExecutableMemory(p, 5, view) || !IsExecutableMemory(handler, 1, view)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return procedure;
    }
    // A thunk of the chain that lies inside the bytes the hook rewrites
    // would jump into the middle of the new jump: calls through it would
    // run garbage.
    const TMeasure m = Measure(p, view);
    NativeUInt from = p, to = p;
    if (m.Kind == TMeasure::mkNormal) {
        to = p + m.Covered;
    } else if (m.Kind == TMeasure::mkHotPatch) {
        from = p - 5;
        to = p + 2;
    }
    for (NativeUInt hop : hops)
        if (hop != p && hop >= from && hop < to) {
            SetLastError(ERROR_GEN_FAILURE);
            return procedure;
        }
    NativeUInt trampoline = 0;
    try {
        trampoline = list->HookProcedure(p, handler, procedure);
    } catch (...) {
        trampoline = 0;
    }
    if (trampoline == 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return procedure;
    }
    SetLastError(ERROR_SUCCESS);
    return trampoline;
}

bool RemoveProcedureHook(THookedProcedures* list, NativeUInt address)
{
    if (list == nullptr) {
        SetLastError(ERROR_BAD_ENVIRONMENT);
        return false;
    }
    if (address == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    try {
        return list->UnhookProcedure(address);
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
}

void* InstallProcedureHook(void* procedure, void* handler)
{
    return reinterpret_cast<void*>(InstallProcedureHook(g_procedures, reinterpret_cast<NativeUInt>(procedure),
                                                        reinterpret_cast<NativeUInt>(handler)));
}

bool RemoveProcedureHook(void* address)
{
    return RemoveProcedureHook(g_procedures, reinterpret_cast<NativeUInt>(address));
}

void* HookClassMethod(const void*, void* method, void* handler) { return InstallProcedureHook(method, handler); }

bool UnhookClassMethod(void* handler) { return RemoveProcedureHook(handler); }

TKnownProcedureResolver GetKnownProcedureResolver() { return g_resolver; }
void SetKnownProcedureResolver(TKnownProcedureResolver resolver) { g_resolver = resolver; }

void* HookKnownProcedure(Integer id, void* handler)
{
    if (g_resolver == nullptr) {
        SetLastError(ERROR_BAD_ENVIRONMENT);
        return nullptr;
    }
    void* procedure = g_resolver(id);
    if (procedure == nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    return InstallProcedureHook(procedure, handler);
}

// --- import hooks ---------------------------------------------------------------

namespace {

bool ReadProcess(NativeUInt address, void* dest, std::size_t count)
{
    return address != 0 && ProcessCodeView().Read(address, dest, count);
}

std::string ReadCString(NativeUInt address, std::size_t limit = 1024)
{
    std::string text;
    char c;
    while (text.size() < limit && ReadProcess(address + text.size(), &c, 1) && c != 0) text.push_back(c);
    return text;
}

String Utf8Name(std::string_view bytes) { return UTF8OrAnsiToString(bytes); }

String HookFileNamePart(const String& path)
{
    auto slash = path.find_last_of(u"/\\");
    return slash == String::npos ? path : path.substr(slash + 1);
}

// A library name as programs write it names the loaded file with that
// name, or with a version behind it ("libz.so" is "libz.so.1").
bool LibraryNameMatches(const String& fileName, const String& name)
{
    if (name.empty()) return false;
    String file = HookFileNamePart(fileName);
    String wanted = HookFileNamePart(name);
    if (CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, file, wanted) == CSTR_EQUAL) return true;
    return file.size() > wanted.size() && file[wanted.size()] == u'.' &&
           CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, file.substr(0, wanted.size()), wanted) == CSTR_EQUAL;
}

// Changes a pointer cell, whatever the page's protection (RELRO makes GOT
// pages read-only once the loader is done).
bool WritePointerCell(NativeUInt cell, NativeUInt value, std::size_t width)
{
    TCodeView& view = ProcessCodeView();
    TMemoryBasicInformation info;
    if (!view.Query(cell, info) || info.State != MEM_COMMIT) return false;
    const Cardinal old = info.Protect;
    const bool writable = (old & (PAGE_READWRITE | PAGE_EXECUTE_READWRITE)) != 0;
    Cardinal ignored = 0;
    if (!writable && !view.Protect(cell, width, PAGE_READWRITE, ignored)) return false;
    if (width == 8 && cell % 8 == 0) {
        __atomic_store_n(reinterpret_cast<std::uint64_t*>(cell), static_cast<std::uint64_t>(value), __ATOMIC_SEQ_CST);
    } else {
        std::memcpy(reinterpret_cast<void*>(cell), &value, width);
    }
    if (!writable) view.Protect(cell, width, old, ignored);
    return true;
}

struct TElfModule {
    NativeUInt Header = 0;
    NativeUInt Bias = 0;
    const ElfW(Phdr) * Phdrs = nullptr;
    int PhdrCount = 0;
    String Path;
};

NativeUInt HookHeaderOf(const dl_phdr_info* info)
{
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_offset == 0)
            return info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
    return 0;
}

String ExecutablePath()
{
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? Utf8Name(std::string_view(buffer, static_cast<std::size_t>(n))) : String();
}

template <class TPred> bool FindElfModule(TPred pred, TElfModule& out)
{
    struct TSearch {
        TPred* Pred;
        TElfModule* Out;
        bool First = true;
        bool Found = false;
    } search{&pred, &out};
    // The C library's loader lock is held while the callback runs.
    THoldOffRegion holdOff;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto* s = static_cast<TSearch*>(data);
            TElfModule m;
            m.Header = HookHeaderOf(info);
            m.Bias = info->dlpi_addr;
            m.Phdrs = info->dlpi_phdr;
            m.PhdrCount = info->dlpi_phnum;
            // The main program comes first, with an empty name.
            m.Path = s->First && (info->dlpi_name == nullptr || info->dlpi_name[0] == 0)
                         ? ExecutablePath()
                         : Utf8Name(info->dlpi_name ? info->dlpi_name : "");
            const bool main = s->First;
            s->First = false;
            if (m.Header != 0 && (*s->Pred)(m, main)) {
                *s->Out = m;
                s->Found = true;
                return 1;
            }
            return 0;
        },
        &search);
    return search.Found;
}

// The loader relocates most dynamic entries in place; the vDSO and some
// loaders leave them relative to the load bias.
NativeUInt DynPtr(const TElfModule& m, NativeUInt value)
{
    return value < m.Bias && m.Bias != 0 ? value + m.Bias : value;
}

NativeUInt HookElfSlots(const TElfModule& m, const String& exportModule, NativeUInt handler, NativeUInt procedure)
{
    bool imports = false;
    const ElfW(Dyn)* dynamic = nullptr;
    for (int i = 0; i < m.PhdrCount; ++i)
        if (m.Phdrs[i].p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(m.Bias + m.Phdrs[i].p_vaddr);
    if (dynamic == nullptr) {
        SetLastError(ERROR_BAD_FORMAT);
        return 0;
    }
    NativeUInt strtab = 0, jmprel = 0, pltrelsz = 0, rela = 0, relasz = 0;
    std::vector<NativeUInt> needed;
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
        case DT_STRTAB: strtab = DynPtr(m, d->d_un.d_ptr); break;
        case DT_JMPREL: jmprel = DynPtr(m, d->d_un.d_ptr); break;
        case DT_PLTRELSZ: pltrelsz = d->d_un.d_val; break;
        case DT_RELA: rela = DynPtr(m, d->d_un.d_ptr); break;
        case DT_RELASZ: relasz = d->d_un.d_val; break;
        case DT_NEEDED: needed.push_back(d->d_un.d_val); break;
        default: break;
        }
    }
    for (NativeUInt offset : needed)
        if (strtab != 0 && LibraryNameMatches(Utf8Name(ReadCString(strtab + offset)), exportModule)) imports = true;
    if (!imports) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return 0;
    }
    bool changed = false;
    auto walk = [&](NativeUInt table, NativeUInt size) {
        // The tables are part of the loaded object; one probe of the whole
        // table, then plain reads (a large program has millions of rows).
        if (table == 0 || size == 0 || !IsReadableMemory(reinterpret_cast<const void*>(table), size)) return;
        for (NativeUInt at = table; at + sizeof(ElfW(Rela)) <= table + size; at += sizeof(ElfW(Rela))) {
            ElfW(Rela) r;
            std::memcpy(&r, reinterpret_cast<const void*>(at), sizeof r);
            const auto type = ELF64_R_TYPE(r.r_info);
            if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
            const NativeUInt cell = m.Bias + r.r_offset;
            NativeUInt value = 0;
            if (!ReadProcess(cell, &value, sizeof value) || value != procedure) continue;
            if (WritePointerCell(cell, handler, sizeof value)) changed = true;
        }
    };
    walk(jmprel, pltrelsz);
    walk(rela, relasz);
    if (!changed) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return 0;
    }
    return procedure;
}

NativeUInt HookPeSlots(NativeUInt module, const String& exportModule, NativeUInt handler, NativeUInt procedure)
{
    auto badFormat = [] {
        SetLastError(ERROR_BAD_FORMAT);
        return NativeUInt(0);
    };
    std::int32_t lfanew = 0;
    Byte signature[4];
    if (!ReadProcess(module + 0x3C, &lfanew, 4) || lfanew <= 0 || lfanew > 0x10000000) return badFormat();
    const NativeUInt nt = module + static_cast<NativeUInt>(lfanew);
    if (!ReadProcess(nt, signature, 4) || std::memcmp(signature, "PE\0\0", 4) != 0 ||
        !IsReadableMemory(reinterpret_cast<const void*>(nt), 248))
        return badFormat();
    Word magic = 0;
    ReadProcess(nt + 24, &magic, 2);
    // PE32 holds its data directories at 96 in the optional header, PE32+
    // at 112 and 8-byte slots.
    const bool plus = magic == 0x20B;
    if (!plus && magic != 0x10B) return badFormat();
    const std::size_t slotSize = plus ? 8 : 4;
    Cardinal importRva = 0, importSize = 0;
    const NativeUInt dir = nt + 24 + (plus ? 112 : 96) + 8;
    if (!ReadProcess(dir, &importRva, 4) || !ReadProcess(dir + 4, &importSize, 4) || importRva == 0)
        return badFormat();
    bool changed = false;
    for (NativeUInt desc = module + importRva;; desc += 20) {
        Cardinal fields[5];
        if (!ReadProcess(desc, fields, 20)) break;
        if (fields[3] == 0) break; // the terminating descriptor has no name
        String name = Utf8Name(ReadCString(module + fields[3], 512));
        if (CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, name, exportModule) != CSTR_EQUAL) continue;
        for (NativeUInt slot = module + fields[4];; slot += slotSize) {
            NativeUInt value = 0;
            if (!ReadProcess(slot, &value, slotSize) || value == 0) break;
            if (value == procedure) {
                if (WritePointerCell(slot, handler, slotSize)) changed = true;
                break;
            }
        }
    }
    if (!changed) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return 0;
    }
    return procedure;
}

} // namespace

NativeUInt THookedDLLProcedures::HookDLLProcedure(NativeUInt importModule, const String& exportModule, bool unhook,
                                                  const String&, NativeUInt handler, NativeUInt procedure)
{
    if (procedure == 0) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return 0;
    }
    Byte magic[4];
    if (!ReadProcess(importModule, magic, 4)) {
        SetLastError(ERROR_BAD_FORMAT);
        return 0;
    }
    NativeUInt result = 0;
    if (std::memcmp(magic, ELFMAG, SELFMAG) == 0) {
        TElfModule m;
        if (!FindElfModule([&](const TElfModule& e, bool) { return e.Header == importModule; }, m)) {
            SetLastError(ERROR_BAD_FORMAT);
            return 0;
        }
        result = HookElfSlots(m, exportModule, handler, procedure);
    } else if (magic[0] == 'M' && magic[1] == 'Z') {
        result = HookPeSlots(importModule, exportModule, handler, procedure);
    } else {
        SetLastError(ERROR_BAD_FORMAT);
        return 0;
    }
    if (result == 0) return 0;
    if (!unhook) FItems.push_back({importModule, exportModule, procedure, handler});
    SetLastError(ERROR_SUCCESS);
    return result;
}

void THookedDLLProcedures::Delete(Integer index)
{
    assert(index >= 0 && index < GetCount());
    FItems.erase(FItems.begin() + index);
}

const THookedDLLProcedure& THookedDLLProcedures::GetItem(Integer index) const
{
    assert(index >= 0 && index < GetCount());
    return FItems[static_cast<std::size_t>(index)];
}

THookedDLLProcedures* HookedDLLProcedures() { return g_dllProcedures; }

NativeUInt FindLoadedModule(const String& name)
{
    TElfModule m;
    const bool found = FindElfModule(
        [&](const TElfModule& e, bool main) {
            if (name.empty()) return main;
            return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, e.Path, name) == CSTR_EQUAL ||
                   LibraryNameMatches(e.Path, name);
        },
        m);
    if (found) return m.Header;
    // PE images laid out in this process count as loaded modules too.
    for (HMODULE image : GetImageLayouts())
        if (!name.empty() && LibraryNameMatches(GetImageLayoutFileName(image), name))
            return reinterpret_cast<NativeUInt>(image);
    return 0;
}

namespace {

void* FindExport(const String& exportModule, const String& procedureName)
{
    TElfModule m;
    if (exportModule.empty() ||
        !FindElfModule([&](const TElfModule& e, bool) { return LibraryNameMatches(e.Path, exportModule); }, m))
        return nullptr;
    std::string path = StringToUTF8(m.Path);
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    void* address = ::dlsym(handle, StringToUTF8(procedureName).c_str());
    ::dlclose(handle);
    return address;
}

} // namespace

bool HookImportedProcedure(const std::vector<String>& importModuleNames, const String& exportModule,
                           const String& procedureName, void* handler, void*& procedure)
{
    try {
        procedure = FindExport(exportModule, procedureName);
        if (procedure == nullptr || handler == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        if (g_dllProcedures == nullptr) {
            SetLastError(ERROR_BAD_ENVIRONMENT);
            return false;
        }
        bool any = false;
        for (const String& name : importModuleNames) {
            NativeUInt module = FindLoadedModule(name);
            if (module == 0) continue;
            if (g_dllProcedures->HookDLLProcedure(module, exportModule, false, exportModule + u"." + procedureName,
                                                  reinterpret_cast<NativeUInt>(handler),
                                                  reinterpret_cast<NativeUInt>(procedure)) != 0)
                any = true;
        }
        SetLastError(any ? Cardinal(ERROR_SUCCESS) : Cardinal(ERROR_INVALID_FUNCTION));
        return any;
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
}

bool UnhookImportedProcedure(void* address)
{
    if (g_dllProcedures == nullptr) {
        SetLastError(ERROR_BAD_ENVIRONMENT);
        return false;
    }
    const auto a = reinterpret_cast<NativeUInt>(address);
    try {
        for (Integer i = 0; i < g_dllProcedures->GetCount(); ++i) {
            const THookedDLLProcedure item = g_dllProcedures->GetItem(i);
            if (item.Procedure != a && item.Handler != a) continue;
            // Handler and export swap places: slots holding the handler get
            // the export back.
            g_dllProcedures->HookDLLProcedure(item.ImportModule, item.ExportModule, true, String(), item.Procedure,
                                              item.Handler);
            g_dllProcedures->Delete(i);
            SetLastError(ERROR_SUCCESS);
            return true;
        }
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
}

// --- start and stop ---------------------------------------------------------------

namespace {

void HookInit()
{
    g_procedures = new THookedProcedures();
    g_dllProcedures = new THookedDLLProcedures();
}

void HookDone()
{
    if (g_dllProcedures != nullptr) {
        while (g_dllProcedures->GetCount() > 0) {
            const Integer last = g_dllProcedures->GetCount() - 1;
            const THookedDLLProcedure item = g_dllProcedures->GetItem(last);
            g_dllProcedures->HookDLLProcedure(item.ImportModule, item.ExportModule, true, String(), item.Procedure,
                                              item.Handler);
            g_dllProcedures->Delete(last);
        }
        delete g_dllProcedures;
        g_dllProcedures = nullptr;
    }
    if (g_procedures != nullptr) {
        while (g_procedures->GetCount() > 0) {
            const Integer last = g_procedures->GetCount() - 1;
            if (!g_procedures->UnhookProcedure(g_procedures->GetItem(last).Procedure)) g_procedures->Delete(last);
        }
        delete g_procedures;
        g_procedures = nullptr;
    }
}

} // namespace

void EHookStart()
{
    if (--g_hookModuleCount != -1) return;
    SafeExec(HookInit, u"EHook.Init");
}

void EHookStop()
{
    if (++g_hookModuleCount != 0) return;
    SafeExec(HookDone, u"EHook.Done");
}
