// The export-table debug-information source (see EDebugExports.h).
#include "pallixlog/EDebugExports.h"

#include "pallixlog/EDebugInfo.h"
#include "pallixlog/EDisAsm.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EModules.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EUnmangle.h"
#include "rtl/Format.h"
#include "rtl/HoldOff.h"
#include "rtl/Streams.h"
#include "rtl/Utf.h"
#include "windows/ProcessModules.h"

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <cstring>
#include <utility>

namespace {

// How far past an export an address may lie and still be named by it.
constexpr NativeUInt kPossibleWindow = 10240;

bool IsElfImage(NativeUInt module)
{
    const void* p = reinterpret_cast<const void*>(module);
    return module != 0 && IsReadableMemory(p, 4) && std::memcmp(p, ELFMAG, SELFMAG) == 0;
}

// Bytes read from a file. Not a vector: its resize would first fill with
// zeros the symbol tables the read then overwrites, megabytes at every
// start of a large program.
struct TFileBytes {
    std::unique_ptr<Byte[]> Bytes;
    std::size_t Count = 0;
    const Byte* data() const { return Bytes.get(); }
    std::size_t size() const { return Count; }
};

// Reads [offset, offset + size) of the file; false when it is not all there.
bool ReadAt(TStream& file, Int64 fileSize, UInt64 offset, UInt64 size, TFileBytes& out)
{
    if (offset > UInt64(fileSize) || size > UInt64(fileSize) - offset) return false;
    out.Count = static_cast<std::size_t>(size);
    out.Bytes = std::make_unique_for_overwrite<Byte[]>(out.Count);
    file.Seek(static_cast<Int64>(offset), soBeginning);
    return size == 0 || file.Read(out.Bytes.get(), static_cast<Integer>(size)) == static_cast<Integer>(size);
}

} // namespace

bool ReadElfFunctionSymbols(const String& fileName, NativeUInt module, TElfFunctionSymbols& symbols)
{
    symbols = TElfFunctionSymbols();
    try {
        TFileStream file(fileName, fmOpenRead | fmShareDenyNone);
        const Int64 fileSize = file.GetSize();
        TFileBytes buf;
        if (!ReadAt(file, fileSize, 0, sizeof(Elf64_Ehdr), buf)) return false;
        Elf64_Ehdr eh;
        std::memcpy(&eh, buf.data(), sizeof eh);
        if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return false;
        if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_phentsize != sizeof(Elf64_Phdr)) return false;

        // The load bias: where the lowest loadable segment landed.
        TFileBytes phBuf;
        if (!ReadAt(file, fileSize, eh.e_phoff, UInt64(eh.e_phnum) * sizeof(Elf64_Phdr), phBuf)) return false;
        UInt64 lowest = ~UInt64(0);
        for (std::size_t i = 0; i < eh.e_phnum; ++i) {
            Elf64_Phdr ph;
            std::memcpy(&ph, phBuf.data() + i * sizeof ph, sizeof ph);
            if (ph.p_type == PT_LOAD) lowest = std::min<UInt64>(lowest, ph.p_vaddr & ~UInt64(GetPageSize() - 1));
        }
        if (lowest == ~UInt64(0)) return false;
        const NativeUInt bias = module - static_cast<NativeUInt>(lowest);

        TFileBytes shBuf;
        if (!ReadAt(file, fileSize, eh.e_shoff, UInt64(eh.e_shnum) * sizeof(Elf64_Shdr), shBuf)) return false;
        auto section = [&](std::size_t i) {
            Elf64_Shdr sh;
            std::memcpy(&sh, shBuf.data() + i * sizeof sh, sizeof sh);
            return sh;
        };
        for (std::size_t i = 0; i < eh.e_shnum; ++i) {
            Elf64_Shdr sh = section(i);
            if (sh.sh_type != SHT_SYMTAB && sh.sh_type != SHT_DYNSYM) continue;
            if (sh.sh_link >= eh.e_shnum || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
            Elf64_Shdr strSh = section(sh.sh_link);
            TFileBytes syms, strs;
            if (!ReadAt(file, fileSize, sh.sh_offset, sh.sh_size / sizeof(Elf64_Sym) * sizeof(Elf64_Sym), syms) ||
                !ReadAt(file, fileSize, strSh.sh_offset, strSh.sh_size, strs))
                continue;
            const std::size_t before = symbols.Symbols.size();
            symbols.Symbols.reserve(before + syms.size() / sizeof(Elf64_Sym));
            for (std::size_t k = 0; k + sizeof(Elf64_Sym) <= syms.size(); k += sizeof(Elf64_Sym)) {
                Elf64_Sym sym;
                std::memcpy(&sym, syms.data() + k, sizeof sym);
                if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF || sym.st_value == 0) continue;
                if (sym.st_name >= strs.size()) continue;
                const char* start = reinterpret_cast<const char*>(strs.data()) + sym.st_name;
                const void* nul = std::memchr(start, 0, strs.size() - sym.st_name);
                if (!nul || nul == start) continue;
                std::string_view name(start, static_cast<std::size_t>(static_cast<const char*>(nul) - start));
                symbols.Symbols.push_back(
                    {bias + static_cast<NativeUInt>(sym.st_value), static_cast<NativeUInt>(sym.st_size), name});
            }
            // The names point into it: kept, not copied one by one.
            if (symbols.Symbols.size() > before) symbols.Strings.push_back(std::move(strs.Bytes));
        }
        return true;
    } catch (const Exception&) {
        symbols = TElfFunctionSymbols();
        return false;
    }
}

namespace {

struct TSnapshotRegion {
    NativeUInt Begin, End;
    Cardinal Protect;
};
using TSnapshotRegions = std::vector<TSnapshotRegion>; // ascending, as the map lists them

std::atomic<unsigned> g_snapshotReads{0};

TSnapshotRegions ReadMapSnapshot()
{
    ++g_snapshotReads;
    NoteMemoryMapReading();
    TSnapshotRegions regions;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long lo = 0, hi = 0;
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %7s", &lo, &hi, perms) != 3 || hi <= lo) continue;
        bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
        Cardinal protect = x ? (w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE)
                             : (w ? PAGE_READWRITE : r ? PAGE_READONLY : PAGE_NOACCESS);
        regions.push_back({static_cast<NativeUInt>(lo), static_cast<NativeUInt>(hi), protect});
    }
    return regions;
}

// The memory map as last read, kept while no module is loaded or unloaded:
// every name looked up in a report asked for the whole map again, which
// made a refused row's report cost many good rows. The look-ups ask about
// code, which moves only with the modules; a stale answer about other
// memory costs at most a failed read, as every read of this process is
// fault-free. Code made outside any module (thunks in allocated memory)
// is not in an old snapshot: a look-up that finds no code where it asks
// reads the map again, once (fresh).
std::shared_ptr<const TSnapshotRegions> SharedMapSnapshot(bool fresh)
{
    static THoldOffMutex lock;
    static std::shared_ptr<const TSnapshotRegions> snapshot;
    static TModuleGeneration snapshotGeneration;
    const TModuleGeneration generation = ModuleGeneration();
    std::lock_guard<THoldOffMutex> guard(lock);
    if (fresh || !snapshot || !(generation == snapshotGeneration)) {
        snapshot = std::make_shared<const TSnapshotRegions>(ReadMapSnapshot());
        snapshotGeneration = generation;
    }
    return snapshot;
}

// This process, with its memory map read once for many look-ups: a walk
// over many exports asks about regions for every instruction, and the
// process view reads the whole map for each answer.
class TMapSnapshotView : public TCodeView {
public:
    TMapSnapshotView() : FSnapshot(SharedMapSnapshot(false)) {}
    unsigned AddressBits() const override { return FProcess.AddressBits(); }
    NativeUInt MinApplicationAddress() const override { return FProcess.MinApplicationAddress(); }
    NativeUInt MaxApplicationAddress() const override { return FProcess.MaxApplicationAddress(); }
    NativeUInt PageSize() const override { return FProcess.PageSize(); }
    bool Query(NativeUInt address, TMemoryBasicInformation& info) const override
    {
        if (FSnapshot->empty()) return FProcess.Query(address, info);
        const bool code = QuerySnapshot(address, info);
        if (code || FFresh) return true;
        FFresh = true;
        FSnapshot = SharedMapSnapshot(true);
        if (FSnapshot->empty()) return FProcess.Query(address, info);
        QuerySnapshot(address, info);
        return true;
    }
    // Reads go through the process view a page at a time: the decoder
    // asks for a few bytes per instruction.
    bool Read(NativeUInt address, void* dest, std::size_t count) const override
    {
        if (address >= FBufferBase && address - FBufferBase + count <= FBuffer.size()) {
            std::memcpy(dest, FBuffer.data() + (address - FBufferBase), count);
            return true;
        }
        if (count < kChunk) {
            FBuffer.resize(kChunk);
            std::size_t got = kChunk;
            while (got >= count && !FProcess.Read(address, FBuffer.data(), got)) got /= 2;
            FBuffer.resize(got >= count ? got : 0);
            FBufferBase = address;
            if (got >= count) {
                std::memcpy(dest, FBuffer.data(), count);
                return true;
            }
        }
        return FProcess.Read(address, dest, count);
    }
    bool Write(NativeUInt, const void*, std::size_t) override { return false; }
    bool Protect(NativeUInt, std::size_t, Cardinal, Cardinal&) override { return false; }
    void FlushInstructionCache(NativeUInt, std::size_t) override {}

private:
    // Fills info from the snapshot; true when the address is code.
    bool QuerySnapshot(NativeUInt address, TMemoryBasicInformation& info) const
    {
        const TSnapshotRegions& regions = *FSnapshot;
        NativeUInt page = address & ~(PageSize() - 1);
        auto it = std::upper_bound(regions.begin(), regions.end(), page,
                                   [](NativeUInt a, const TSnapshotRegion& r) { return a < r.End; });
        info = TMemoryBasicInformation{};
        info.BaseAddress = page;
        if (it != regions.end() && it->Begin <= page) {
            info.AllocationBase = it->Begin;
            info.RegionSize = it->End - page;
            info.State = MEM_COMMIT;
            info.Protect = info.AllocationProtect = it->Protect;
            info.Type = MEM_PRIVATE;
            return (it->Protect & EXECUTABLE_PROTECTION_MASK) != 0;
        }
        info.RegionSize = (it != regions.end() ? it->Begin : MaxApplicationAddress() + 1) - page;
        info.State = MEM_FREE;
        info.Protect = PAGE_NOACCESS;
        return false;
    }

    static constexpr std::size_t kChunk = 4096;
    mutable std::vector<Byte> FBuffer;
    mutable NativeUInt FBufferBase = 0;
    TCodeView& FProcess = ProcessCodeView();
    mutable std::shared_ptr<const TSnapshotRegions> FSnapshot;
    mutable bool FFresh = false; // the map was read again for this view
};

} // namespace

unsigned MemoryMapSnapshotReads() { return g_snapshotReads.load(); }

bool IsAddressInsideProc(NativeUInt addr, NativeUInt proc, const TCodeView& view)
{
    if (addr == proc) return true;
    if (addr <= 0xFFFF || addr < proc || addr - proc >= 0x7FFFFFFE) return false;
    // Walk whole instructions from the start; code that returns or jumps
    // away before the address does not hold it. Calls and short or
    // conditional jumps may stay inside. The decoder reads only executable
    // bytes, so the range check over the whole distance, which costs a
    // walk over the memory map, is left for the walks that get through:
    // most end at the first return of a function far below.
    for (NativeUInt pos = proc; pos < addr - 1;) {
        TInstruction ins;
        if (!DisassembleInstruction(pos, false, ins, view) || ins.End <= ins.Start) return false;
        if (ins.Opcode == 0xC2 || ins.Opcode == 0xC3 || ins.Opcode == 0xCC) return false;
        if (ins.IsJump && (ins.Opcode == 0xE9 || ins.Opcode == 0xFF)) return false;
        pos = ins.End;
    }
    return IsExecutableMemory(proc, addr - proc, view);
}

TPXDebugInfoExports::TPXDebugInfoExports(NativeUInt module) : TPXDebugInfoSource(module) {}

TPXDebugInfoExports::~TPXDebugInfoExports() = default;

bool TPXDebugInfoExports::InitializeSource()
{
    FBorImage.reset();
    FElfSymbols = TElfFunctionSymbols();
    FNames.clear();
    FNameTexts.clear();
    FCached = false;
    if (FModule == 0) return false;
    if (IsElfImage(FModule)) {
        String name = DebugSourceFileName(*this);
        return !name.empty() && ReadElfFunctionSymbols(name, FModule, FElfSymbols) && !FElfSymbols.Symbols.empty();
    }
    FBorImage = std::make_unique<TPXPeBorImage>(true);
    FBorImage->AttachLoadedModule(FModule);
    bool ok = FBorImage->StatusOK() && FBorImage->GetExportList() && FBorImage->GetExportList()->GetCount() > 0;
    if (!ok) FBorImage.reset();
    return ok;
}

void TPXDebugInfoExports::CacheNames()
{
    if (FCached) return;
    FCached = true;
    FNames.clear();
    TMapSnapshotView view;
    // An export of a PE image may be a jump thunk into the code it names
    // (an import-style stub the linker made): its name belongs at the
    // target. An ELF symbol names its own code; followed, a function that
    // only tail-calls another (a wrapper, an invoker) would lend its name to
    // the other's first byte and take over the other's frames.
    auto add = [this, &view](NativeUInt addr, NativeUInt size, std::string_view raw, bool thunks) {
        TPXExportName& n = FNames.emplace_back();
        n.Addr = thunks ? GetJumpTarget(addr, view) : addr;
        // A thunk's size says nothing of the code it leads to.
        n.Size = n.Addr == addr ? size : 0;
        n.Raw = raw;
    };
    if (FBorImage) {
        TPXPeExportFuncList* list = FBorImage->GetExportList();
        list->SortList(esAddress);
        // The names in UTF-8, one after another in one block the names
        // point into.
        std::vector<std::pair<const TPXPeExportFuncItem*, std::string>> exports;
        std::size_t bytes = 0;
        for (Integer i = 0; i < list->GetCount(); ++i) {
            const TPXPeExportFuncItem* item = list->GetItems(i);
            // A forwarder names code in another module.
            if (item->GetIsForwarded()) continue;
            exports.emplace_back(item, StringToUTF8(item->GetName()));
            bytes += exports.back().second.size();
        }
        auto texts = std::make_unique_for_overwrite<Byte[]>(bytes + 1);
        char* at = reinterpret_cast<char*>(texts.get());
        FNames.reserve(exports.size());
        for (const auto& [item, name] : exports) {
            std::memcpy(at, name.data(), name.size());
            add(FModule + item->GetAddress(), 0, std::string_view(at, name.size()), true);
            at += name.size();
        }
        FNameTexts.push_back(std::move(texts));
        // PE jump thunks may lead anywhere: keep the walk's order by address.
        std::stable_sort(FNames.begin(), FNames.end(), [](const auto& a, const auto& b) { return a.Addr < b.Addr; });
        return;
    }
    // Sorted by address through their positions, the symbols themselves
    // moved once into the names: at a large program's start, moving the
    // symbols and then the names about in two sorts took longer than
    // reading them. Of two at one address (the same function in both
    // tables) the one read first names it.
    const std::vector<TElfFunctionSymbol>& symbols = FElfSymbols.Symbols;
    std::vector<std::uint32_t> order(symbols.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&symbols](std::uint32_t a, std::uint32_t b) {
        const NativeUInt x = symbols[a].Addr, y = symbols[b].Addr;
        return x != y ? x < y : a < b;
    });
    FNames.reserve(order.size());
    NativeUInt last = 0;
    for (std::uint32_t i : order) {
        const TElfFunctionSymbol& sym = symbols[i];
        if (sym.Addr == last) continue;
        last = sym.Addr;
        add(sym.Addr, sym.Size, sym.Name, false);
    }
    // The names hold all that is needed from here on; their texts stay
    // where the tables were read.
    FNameTexts = std::move(FElfSymbols.Strings);
    FElfSymbols = TElfFunctionSymbols();
    assert(std::is_sorted(FNames.begin(), FNames.end(), [](const auto& a, const auto& b) { return a.Addr < b.Addr; }));
}

namespace {
// Look-ups of one module may run on several threads at once.
THoldOffMutex g_exportNameLock;
} // namespace

const TPXExportName& TPXDebugInfoExports::ReadName(TPXExportName& name)
{
    std::lock_guard<THoldOffMutex> lock(g_exportNameLock);
    if (!name.Read) {
        UnmangleName(UTF8ToString(name.Raw), name.UnitName, name.ProcName);
        name.Read = true;
    }
    return name;
}

const std::vector<TPXExportName>& TPXDebugInfoExports::GetNames()
{
    CacheNames();
    for (TPXExportName& name : FNames) ReadName(name);
    return FNames;
}

bool TPXDebugInfoExports::GetLocationInfo(NativeUInt address, TPXLocationInfo& info)
{
    info = TPXLocationInfo();
    info.Address = address;
    info.ProcOffsetLine = -1;
    info.BinaryFileName = DebugSourceFileName(*this);
    CacheNames();
    TMapSnapshotView view;
    auto it = std::upper_bound(FNames.begin(), FNames.end(), address,
                               [](NativeUInt a, const TPXExportName& n) { return a < n.Addr; });
    while (it != FNames.begin()) {
        --it;
        const TPXExportName& e = ReadName(*it);
        info.DebugInfo = this;
        info.OffsetFromProcName = static_cast<Integer>(address - e.Addr);
        info.UnitName = e.UnitName;
        info.ProcedureName = e.ProcName;
        // An ELF symbol's size bounds its code exactly: an address past it
        // is not its code, and decoding from its start to find out would
        // cost, for an address in no symbol, a walk through every lower
        // one. A size the table does not give (exports, thunks) leaves it
        // to the decoder.
        if (e.Size > 0 ? address - e.Addr < e.Size : IsAddressInsideProc(address, e.Addr, view)) return true;
        NativeUInt d = address - e.Addr;
        if (d <= kPossibleWindow) {
            info.ProcedureName = e.ProcName + u" " +
                                 Format(TranslateText(u"(possible %s%s%d)"),
                                        {e.ProcName, d > 0 ? u"+" : u"", static_cast<Int64>(d)});
            return true;
        }
    }
    return false;
}

void EDebugExportsStart() { RegisterDebugInfoSource(DebugInfoSourceClassOf<TPXDebugInfoExports>()); }

void EDebugExportsStop() { UnRegisterDebugInfoSource(DebugInfoSourceClassOf<TPXDebugInfoExports>()); }
