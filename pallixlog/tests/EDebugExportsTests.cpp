// The export-table source: the inside test, the "possible" window and the
// walk to lower exports, over a PE image with code laid out as the cases
// need, over the mingw fixture DLL, and over this ELF executable's symbols.
#include "pallixlog/EDebugExports.h"
#include "PeTestImage.h"
#include "LoggerTestSupport.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EModules.h"
#include "rtl/StrUtils.h"
#include "windows/ImageHlp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>

// Code with a known shape for the ELF cases: "long" runs 200 bytes before
// its return, "short" returns after 100 bytes and is followed by 12,000
// bytes of code no symbol names; "split" returns after 100 bytes too, but
// its symbol covers the 12,000 bytes after it, as a large function's early
// return does.
asm(R"(
    .text
    .p2align 4
    .globl kvx_exports_probe_long
    .type kvx_exports_probe_long, @function
kvx_exports_probe_long:
    .fill 200, 1, 0x90
    ret
    .size kvx_exports_probe_long, . - kvx_exports_probe_long
    .p2align 4
    .globl kvx_exports_probe_short
    .type kvx_exports_probe_short, @function
kvx_exports_probe_short:
    .fill 99, 1, 0x90
    ret
    .size kvx_exports_probe_short, . - kvx_exports_probe_short
    .fill 12000, 1, 0x90
    ret
    .p2align 4
    .globl kvx_exports_probe_split
    .type kvx_exports_probe_split, @function
kvx_exports_probe_split:
    .fill 99, 1, 0x90
    ret
    .fill 12000, 1, 0x90
    ret
    .size kvx_exports_probe_split, . - kvx_exports_probe_split
    .p2align 4
    .globl kvx_exports_probe_target
    .type kvx_exports_probe_target, @function
kvx_exports_probe_target:
    .fill 63, 1, 0x90
    ret
    .size kvx_exports_probe_target, . - kvx_exports_probe_target
    .p2align 4
    .globl kvx_exports_probe_tail
    .type kvx_exports_probe_tail, @function
kvx_exports_probe_tail:
    jmp kvx_exports_probe_target
    .size kvx_exports_probe_tail, . - kvx_exports_probe_tail
)");
extern "C" void kvx_exports_probe_long();
extern "C" void kvx_exports_probe_short();
extern "C" void kvx_exports_probe_split();
// A function whose whole body is a jump to another, as a wrapper that only
// tail-calls compiles to.
extern "C" void kvx_exports_probe_target();
extern "C" void kvx_exports_probe_tail();

namespace exportstests {

struct TExport {
    std::string Name;
    Cardinal Rva;
};

// Code at 0x1000-0x8FFF (nops unless a case writes something else), the
// export directory in a data section at 0x9000.
std::vector<Byte> ExportImage(const std::vector<TExport>& exports, const std::vector<std::pair<Cardinal, Byte>>& code)
{
    std::vector<Byte> text(0x8000, 0x90);
    for (auto [rva, b] : code) text[rva - 0x1000] = b;
    std::vector<Byte> edata(0x40, 0);
    const Cardinal base = 0x9000, n = static_cast<Cardinal>(exports.size());
    const Cardinal funcs = 0x40, names = funcs + 4 * n, ords = names + 4 * n;
    Cardinal strings = ords + 2 * n;
    edata.resize(strings, 0);
    auto put32 = [&](Cardinal at, Cardinal v) { petest::Put32(edata, at, v); };
    put32(12, base + static_cast<Cardinal>(edata.size()));
    petest::PutStr(edata, edata.size(), "probe.dll");
    put32(16, 1);
    put32(20, n);
    put32(24, n);
    put32(28, base + funcs);
    put32(32, base + names);
    put32(36, base + ords);
    // Names must be sorted for the loader's binary search.
    std::vector<TExport> sorted = exports;
    std::sort(sorted.begin(), sorted.end(), [](const TExport& a, const TExport& b) { return a.Name < b.Name; });
    for (Cardinal i = 0; i < n; ++i) {
        put32(funcs + 4 * i, sorted[i].Rva);
        put32(names + 4 * i, base + static_cast<Cardinal>(edata.size()));
        petest::PutStr(edata, edata.size(), sorted[i].Name);
        petest::Put16(edata, ords + 2 * i, static_cast<Word>(i));
    }
    petest::TTestPe pe;
    pe.Is64 = true;
    pe.Sections.push_back({".text", 0x1000, text, 0x60000020});
    pe.Sections.push_back({".edata", base, edata});
    pe.Directories[IMAGE_DIRECTORY_ENTRY_EXPORT] = {base, static_cast<Cardinal>(edata.size())};
    return pe.Build();
}

// A laid-out image whose code pages are executable, as the system loader
// would leave them.
struct ExportsLaidOut {
    ExportsLaidOut(const std::string& file, Cardinal codeSize) : Module(LoadImageLayout(petest::Local(file)))
    {
        if (Module)
            ::mprotect(static_cast<Byte*>(Module) + 0x1000, codeSize, PROT_READ | PROT_EXEC);
    }
    ~ExportsLaidOut()
    {
        if (Module) FreeImageLayout(Module);
    }
    NativeUInt Handle() const { return reinterpret_cast<NativeUInt>(Module); }
    HMODULE Module;
};

// The tests live in the namespace too, so that its helpers win over
// those of other test files in a unity build.

TEST(DebugExports, NearestExportInsideOrPossible)
{
    petest::TempDir dir;
    // Inner starts inside the immediate of Outer's first instruction
    // (B8 90 90 90 C3): decoded from Inner it returns at once, decoded from
    // Outer it runs on.
    std::vector<TExport> exports = {{"@Unit@TFoo@Method$qqrii", 0x1000}, {"Short", 0x1100}, {"Far", 0x1400},
                                    {"Outer", 0x5000},                  {"Inner", 0x5001}};
    std::vector<std::pair<Cardinal, Byte>> code = {{0x10C8, 0xC3}, {0x1163, 0xC3}, {0x140A, 0xC3},
                                                   {0x5000, 0xB8}, {0x5004, 0xC3}, {0x8FFF, 0xC3}};
    std::string file = dir.Write("probe.dll", ExportImage(exports, code));
    ExportsLaidOut lib(file, 0x8000);
    ASSERT_NE(lib.Handle(), 0u);
    const NativeUInt b = lib.Handle();

    TPXDebugInfoExports src(b);
    EXPECT_TRUE(src.Heuristic());
    ASSERT_TRUE(src.InitializeSource());

    struct Case {
        const char* Name;
        NativeUInt Addr;
        bool Found;
        const char16_t* Unit;
        const char16_t* Proc;
        Integer Offset;
    };
    const Case cases[] = {
        {"at an export", b + 0x1100, true, u"", u"Short", 0},
        {"30 bytes inside", b + 0x1000 + 30, true, u"Unit", u"TFoo.Method", 30},
        {"300 past a return after 100", b + 0x1100 + 300, true, u"", u"Short (possible Short+300)", 300},
        {"exactly the window", b + 0x1400 + 10240, true, u"", u"Far (possible Far+10240)", 10240},
        {"beyond the window, no lower one holds it", b + 0x1400 + 10241, false, u"", u"", 0},
        {"beyond the window, the next lower holds it", b + 0x5001 + 10500, true, u"", u"Outer", 10501},
        {"below every export", b + 0x800, false, u"", u"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TPXLocationInfo info;
        ASSERT_EQ(src.GetLocationInfo(c.Addr, info), c.Found);
        EXPECT_EQ(info.Address, c.Addr);
        EXPECT_EQ(info.ProcOffsetLine, -1);
        EXPECT_EQ(info.BinaryFileName, GetLoadedModuleFileName(b));
        if (!c.Found) continue;
        EXPECT_EQ(info.UnitName, c.Unit);
        EXPECT_EQ(info.ProcedureName, c.Proc);
        EXPECT_EQ(info.OffsetFromProcName, c.Offset);
        EXPECT_EQ(info.DebugInfo, &src);
    }
}

TEST(DebugExports, InsideTest)
{
    petest::TempDir dir;
    // 0x1000: nops, a short jump and a call (both stay inside), a near
    // jump E9 at 0x1020; 0x1100: an int3.
    std::vector<std::pair<Cardinal, Byte>> code = {{0x1008, 0xEB}, {0x1009, 0x00}, {0x1010, 0xE8}, {0x1011, 0},
                                                   {0x1012, 0},    {0x1013, 0},    {0x1014, 0},    {0x1020, 0xE9},
                                                   {0x1021, 0},    {0x1022, 0},    {0x1023, 0},    {0x1024, 0},
                                                   {0x1100, 0xCC}};
    std::string file = dir.Write("inside.dll", ExportImage({{"P", 0x1000}, {"Q", 0x10F0}}, code));
    ExportsLaidOut lib(file, 0x8000);
    ASSERT_NE(lib.Handle(), 0u);
    const NativeUInt p = lib.Handle() + 0x1000;
    struct Case {
        NativeUInt Addr, Proc;
        bool Inside;
    };
    const Case cases[] = {
        {p, p, true},                          // the start itself
        {p + 0x15, p, true},                   // past a short jump and a call
        {p + 0x21, p, true},                   // the jump E9 starts at Addr - 1
        {p + 0x26, p, false},                  // past the jump E9
        {p - 1, p, false},                     // below the start
        {0xFFFF, 0x100, false},                // the first 64 KB
        {lib.Handle() + 0x9004, lib.Handle() + 0x9000, false}, // not code
        {p + 0x110, p + 0xF0, false},          // past an int3
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Addr - p);
        EXPECT_EQ(IsAddressInsideProc(c.Addr, c.Proc), c.Inside);
    }
}

TEST(DebugExports, ModulesWithoutExportsGiveNoSource)
{
    petest::TempDir dir;
    petest::TTestPe pe;
    pe.Sections.push_back({".text", 0x1000, std::vector<Byte>(0x100, 0xC3), 0x60000020});
    std::string file = dir.Write("noexp.dll", pe.Build());
    ExportsLaidOut lib(file, 0x1000);
    ASSERT_NE(lib.Handle(), 0u);
    TPXDebugInfoExports src(lib.Handle());
    EXPECT_FALSE(src.InitializeSource());
    TPXLocationInfo info;
    EXPECT_FALSE(src.GetLocationInfo(lib.Handle() + 0x1010, info));
    TPXDebugInfoExports none(0);
    EXPECT_FALSE(none.InitializeSource());
}

TEST(DebugExports, MingwFixtureNamesItsExports)
{
    PETEST_REQUIRE_FIXTURES(64);
    ExportsLaidOut lib(petest::FixtureDir(64) + "/fixlib.dll", 0x1000);
    ASSERT_NE(lib.Handle(), 0u);
    TPXDebugInfoExports src(lib.Handle());
    ASSERT_TRUE(src.InitializeSource());
    // Forwarders name code elsewhere; the rest are here, ascending.
    std::vector<String> names;
    NativeUInt last = 0;
    for (const auto& n : src.GetNames()) {
        names.push_back(n.ProcName);
        EXPECT_GE(n.Addr, last);
        last = n.Addr;
    }
    EXPECT_NE(std::find(names.begin(), names.end(), u"FixAdd"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), u"HeapAlloc"), names.end());
    for (const auto& n : src.GetNames()) {
        if (n.ProcName != u"FixAdd") continue;
        TPXLocationInfo info;
        ASSERT_TRUE(src.GetLocationInfo(n.Addr, info));
        EXPECT_EQ(info.ProcedureName, u"FixAdd");
        EXPECT_EQ(info.OffsetFromProcName, 0);
    }
}

// A PE export that is a jump thunk names the code it leads to; an ELF
// function that only jumps to another names its own bytes and no more.
TEST(DebugExports, JumpTargetsAreFollowedForPEThunksOnly)
{
    petest::TempDir dir;
    // "Stub" at 0x2000 is E9 to 0x3000, where no export begins.
    std::vector<std::pair<Cardinal, Byte>> code = {{0x2000, 0xE9}, {0x2001, 0xFB}, {0x2002, 0x0F}, {0x2003, 0},
                                                   {0x2004, 0},    {0x3040, 0xC3}, {0x8FFF, 0xC3}};
    std::string file = dir.Write("stub.dll", ExportImage({{"Low", 0x1000}, {"Stub", 0x2000}}, code));
    ExportsLaidOut lib(file, 0x8000);
    ASSERT_NE(lib.Handle(), 0u);
    const NativeUInt b = lib.Handle();
    TPXDebugInfoExports pe(b);
    ASSERT_TRUE(pe.InitializeSource());
    TPXLocationInfo info;
    ASSERT_TRUE(pe.GetLocationInfo(b + 0x3002, info));
    EXPECT_EQ(info.ProcedureName, u"Stub");
    EXPECT_EQ(info.OffsetFromProcName, 2);

    const NativeUInt target = reinterpret_cast<NativeUInt>(&kvx_exports_probe_target);
    const NativeUInt tail = reinterpret_cast<NativeUInt>(&kvx_exports_probe_tail);
    TPXDebugInfoExports elf(reinterpret_cast<NativeUInt>(FindModuleBase(target)));
    ASSERT_TRUE(elf.InitializeSource());
    struct Case {
        NativeUInt Addr;
        const char16_t* Proc;
        Integer Offset;
    } const cases[] = {{target, u"kvx_exports_probe_target", 0},
                       {target + 40, u"kvx_exports_probe_target", 40},
                       {tail, u"kvx_exports_probe_tail", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Addr - target);
        ASSERT_TRUE(elf.GetLocationInfo(c.Addr, info));
        EXPECT_EQ(info.ProcedureName, c.Proc);
        EXPECT_EQ(info.OffsetFromProcName, c.Offset);
    }
}

TEST(DebugExports, ElfSymbolsOfThisExecutable)
{
    const NativeUInt lng = reinterpret_cast<NativeUInt>(&kvx_exports_probe_long);
    const NativeUInt shrt = reinterpret_cast<NativeUInt>(&kvx_exports_probe_short);
    NativeUInt module = reinterpret_cast<NativeUInt>(FindModuleBase(lng));
    ASSERT_NE(module, 0u);
    TPXDebugInfoExports src(module);
    ASSERT_TRUE(src.InitializeSource());
    TPXLocationInfo info;
    ASSERT_TRUE(src.GetLocationInfo(lng + 30, info));
    EXPECT_EQ(info.ProcedureName, u"kvx_exports_probe_long");
    EXPECT_EQ(info.OffsetFromProcName, 30);
    ASSERT_TRUE(src.GetLocationInfo(shrt + 300, info));
    EXPECT_EQ(info.ProcedureName, u"kvx_exports_probe_short (possible kvx_exports_probe_short+300)");
    // Far past the short one: it does not name the address.
    bool found = src.GetLocationInfo(shrt + 11000, info);
    if (found) {
        EXPECT_EQ(info.ProcedureName.find(u"kvx_exports_probe_short"), String::npos);
    }
    // The same distance past an early return, but inside the symbol's size:
    // named exactly, up to its last byte.
    const NativeUInt split = reinterpret_cast<NativeUInt>(&kvx_exports_probe_split);
    for (NativeUInt offset : {NativeUInt(300), NativeUInt(11000), NativeUInt(12100)}) {
        ASSERT_TRUE(src.GetLocationInfo(split + offset, info)) << offset;
        EXPECT_EQ(info.ProcedureName, u"kvx_exports_probe_split") << offset;
        EXPECT_EQ(info.OffsetFromProcName, static_cast<Integer>(offset));
    }
    // Names go through the unmangler: this file's helper reads demangled.
    bool sawHelper = false;
    for (const auto& n : src.GetNames())
        if (StartsStr(u"exportstests::ExportImage", n.ProcName) ||
            StartsStr(u"exportstests.ExportImage", n.UnitName + u"." + n.ProcName))
            sawHelper = true;
    EXPECT_TRUE(sawHelper);
}

// Every name the source holds for this program against readelf's reading of
// its two tables: each function's address (with the program's load bias)
// once, in ascending order, carrying the raw name of the first table entry
// readelf lists at it (.dynsym before .symtab, as the source reads them).
// A name lost, moved twice, out of order or taken from the wrong entry
// shows here; so does a function read twice.
TEST(DebugExports, ElfNamesAreThoseReadelfListsForThisProgram)
{
    const NativeUInt module = reinterpret_cast<NativeUInt>(FindModuleBase(reinterpret_cast<NativeUInt>(&kvx_exports_probe_long)));
    ASSERT_NE(module, 0u);
    const std::string file = std::filesystem::read_symlink("/proc/self/exe").string();

    std::uint64_t lowest = ~std::uint64_t(0);
    std::istringstream segments(logtest::ToolOutput("readelf -lW '" + file + "'"));
    for (std::string line; std::getline(segments, line);) {
        std::istringstream words(line);
        std::string type, offset, vaddr;
        if (words >> type >> offset >> vaddr && type == "LOAD")
            lowest = std::min<std::uint64_t>(lowest, std::stoull(vaddr, nullptr, 16) & ~std::uint64_t(0xFFF));
    }
    ASSERT_NE(lowest, ~std::uint64_t(0));
    const NativeUInt bias = module - static_cast<NativeUInt>(lowest);

    // readelf -sW: "Num: Value Size Type Bind Vis Ndx Name"; a .dynsym name
    // may carry its version after '@', which the table's string lacks.
    std::vector<std::pair<NativeUInt, std::string>> expected;
    std::istringstream symbols(logtest::ToolOutput("readelf -sW '" + file + "'"));
    for (std::string line; std::getline(symbols, line);) {
        std::istringstream words(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        if (!(words >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
        if (num.empty() || num.back() != ':' || type != "FUNC" || ndx == "UND") continue;
        const std::uint64_t v = std::stoull(value, nullptr, 16);
        if (v == 0) continue;
        expected.emplace_back(bias + static_cast<NativeUInt>(v), name.substr(0, name.find('@')));
    }
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    expected.erase(std::unique(expected.begin(), expected.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   expected.end());
    ASSERT_GT(expected.size(), 1000u);

    TPXDebugInfoExports src(module);
    ASSERT_TRUE(src.InitializeSource());
    const std::vector<TPXExportName>& names = src.GetNames();
    ASSERT_EQ(names.size(), expected.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < names.size() && wrong < 5; ++i)
        if (names[i].Addr != expected[i].first || names[i].Raw != expected[i].second) {
            ADD_FAILURE() << "at " << i << ": " << std::hex << names[i].Addr << " " << names[i].Raw << ", readelf "
                          << expected[i].first << " " << expected[i].second;
            ++wrong;
        }
}

} // namespace exportstests
