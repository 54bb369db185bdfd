// The PE reader against cross-compiled DLLs (compared with objdump's view
// of them) and against small images built here to show one fault each:
// damaged tables, the debug directory's count, images laid out in memory.
#include "pallixlog/EAnsiFileNamesFix.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EPeImage.h"
#include "PeTestImage.h"
#include "rtl/Format.h"
#include "rtl/Paths.h"
#include "rtl/Streams.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>

using namespace petest;

namespace {

std::string RunTool(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string Objdump(int width)
{
    std::string cross = width == 32 ? "i686-w64-mingw32-objdump" : "x86_64-w64-mingw32-objdump";
    return std::system(("command -v " + cross + " >/dev/null 2>&1").c_str()) == 0 ? cross : "objdump";
}

struct TObjdumpExport {
    Cardinal Rva = 0;
    std::string Forwarder;
    std::string Name;
    int Hint = -1;
};

struct TObjdumpView {
    UInt64 ImageBase = 0;
    std::map<int, std::pair<Cardinal, Cardinal>> Directories;
    Cardinal OrdinalBase = 0;
    std::map<int, TObjdumpExport> Exports; // by ordinal
    std::vector<std::pair<std::string, std::pair<Cardinal, Cardinal>>> Sections; // name, VA, file offset
};

TObjdumpView ReadObjdump(const std::string& tool, const std::string& file)
{
    TObjdumpView v;
    std::istringstream p(RunTool(tool + " -p '" + file + "'"));
    std::string line;
    enum { kNone, kAddresses, kNames } mode = kNone;
    int hint = 0;
    while (std::getline(p, line)) {
        unsigned a, b;
        int idx, ord;
        char rest[256] = {};
        if (line.rfind("ImageBase", 0) == 0) v.ImageBase = std::stoull(line.substr(line.find_last_of(" \t") + 1), nullptr, 16);
        if (std::sscanf(line.c_str(), "Entry %x %x %x", &idx, &a, &b) == 3) v.Directories[idx] = {a, b};
        if (line.find("Ordinal Base") != std::string::npos) {
            v.OrdinalBase = static_cast<Cardinal>(std::stoul(line.substr(line.rfind(' ') + 1)));
            mode = kAddresses;
            continue;
        }
        if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
            mode = kNames;
            continue;
        }
        if (line.empty()) {
            mode = kNone;
            continue;
        }
        if (mode == kAddresses && std::sscanf(line.c_str(), " [%d] +base[%d] %x %255[^\n]", &idx, &ord, &a, rest) == 4) {
            TObjdumpExport& e = v.Exports[ord];
            e.Rva = a;
            std::string r = rest;
            auto fwd = r.find("-- ");
            if (r.rfind("Forwarder", 0) == 0 && fwd != std::string::npos) e.Forwarder = r.substr(fwd + 3);
        } else if (mode == kNames && std::sscanf(line.c_str(), " [%d] %255s", &idx, rest) == 2) {
            TObjdumpExport& e = v.Exports[idx + static_cast<int>(v.OrdinalBase)];
            e.Name = rest;
            e.Hint = hint++;
        }
    }
    std::istringstream h(RunTool(tool + " -h '" + file + "'"));
    while (std::getline(h, line)) {
        char name[64];
        int idx;
        unsigned long long size, vma, lma, off;
        if (std::sscanf(line.c_str(), " %d %63s %llx %llx %llx %llx", &idx, name, &size, &vma, &lma, &off) == 6)
            v.Sections.push_back({name, {static_cast<Cardinal>(vma - v.ImageBase), static_cast<Cardinal>(off)}});
    }
    return v;
}

void ExpectMatchesObjdump(TPXPeImage& image, const TObjdumpView& view)
{
    // Directories as objdump lists them (it names all 16).
    ASSERT_FALSE(view.Directories.empty());
    for (const auto& [index, dir] : view.Directories) {
        IMAGE_DATA_DIRECTORY d = image.GetDirectories(index);
        EXPECT_EQ(d.VirtualAddress, dir.first) << "directory " << index;
        EXPECT_EQ(d.Size, dir.second) << "directory " << index;
    }
    // Sections: names, addresses and file offsets.
    ASSERT_EQ(image.GetSectionCount(), static_cast<Integer>(view.Sections.size()));
    for (Integer i = 0; i < image.GetSectionCount(); ++i) {
        EXPECT_EQ(StringToUTF8(image.GetSectionName(i)), view.Sections[i].first);
        EXPECT_EQ(image.GetSection(i)->VirtualAddress, view.Sections[i].second.first);
        EXPECT_EQ(image.GetSection(i)->PointerToRawData, view.Sections[i].second.second);
    }
    // Exports: every named one with ordinal, hint, RVA or forwarder.
    TPXPeExportFuncList* exports = image.GetExportList();
    EXPECT_EQ(exports->GetBase(), view.OrdinalBase);
    Integer named = 0;
    for (const auto& [ordinal, e] : view.Exports) {
        if (e.Name.empty()) continue;
        ++named;
        TPXPeExportFuncItem* item = exports->GetItemFromName(UTF8ToString(e.Name));
        ASSERT_NE(item, nullptr) << e.Name;
        EXPECT_EQ(item->GetOrdinal(), ordinal) << e.Name;
        EXPECT_EQ(item->GetHint(), e.Hint) << e.Name;
        EXPECT_EQ(item->GetAddress(), e.Rva) << e.Name;
        EXPECT_EQ(StringToUTF8(item->GetForwardedName()), e.Forwarder) << e.Name;
    }
    EXPECT_EQ(exports->GetCount(), named);
}

} // namespace

TEST(PeImage, FixturesMatchObjdumpInBothWidths)
{
    PETEST_REQUIRE_FIXTURES(32);
    for (int width : {32, 64}) {
        SCOPED_TRACE(width);
        std::string file = FixtureDir(width) + "/fixlib.dll";
        TPXPeImage image;
        image.SetFileName(Local(file));
        ASSERT_EQ(image.GetStatus(), stOk);
        EXPECT_EQ(image.GetTarget(), width == 32 ? taWin32 : taWin64);
        // The directories come from the optional header of the width.
        if (width == 64) {
            EXPECT_EQ(image.GetOptionalHeader64().Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
            EXPECT_EQ(image.GetOptionalHeader32().Magic, 0);
        }
        ExpectMatchesObjdump(image, ReadObjdump(Objdump(width), file));

        // The same module laid out in memory reads the same.
        HMODULE module = LoadImageLayout(Local(file));
        ASSERT_NE(module, nullptr);
        TPXPeImage attached;
        attached.AttachLoadedModule(reinterpret_cast<NativeUInt>(module));
        ASSERT_EQ(attached.GetStatus(), stOk);
        EXPECT_TRUE(attached.GetAttachedImage());
        EXPECT_EQ(attached.GetFileName(), ExpandFileName(Local(file)));
        ExpectMatchesObjdump(attached, ReadObjdump(Objdump(width), file));
        EXPECT_EQ(LoadedModuleTarget(module), width == 32 ? 1 : 2);
        EXPECT_NE(LoadedModuleFindSection(module, u".edata"), nullptr);
        EXPECT_EQ(LoadedModuleFindSection(module, u".nothere"), nullptr);
        attached.Clear();
        EXPECT_TRUE(FreeImageLayout(module));
    }
}

TEST(PeImage, ForwardersSmartFindAndOrdinals)
{
    PETEST_REQUIRE_FIXTURES(32);
    TPXPeImage image;
    image.SetFileName(Local(FixtureDir(32) + "/fixlib.dll"));
    ASSERT_TRUE(image.StatusOK());
    TPXPeExportFuncList* exports = image.GetExportList();
    EXPECT_TRUE(exports->GetAnyForwards());
    EXPECT_EQ(exports->GetName(), u"fixlib.dll");

    TPXPeExportFuncItem* heap = exports->GetItemFromName(u"HeapAlloc");
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->GetForwardedName(), u"kernel32.HeapAlloc");
    EXPECT_EQ(heap->GetForwardedLibName(), u"kernel32.dll");
    EXPECT_EQ(heap->GetForwardedFuncName(), u"HeapAlloc");
    EXPECT_EQ(heap->GetForwardedFuncOrdinal(), 0);
    EXPECT_EQ(heap->AddressOrForwardStr(), u"kernel32.HeapAlloc");

    TPXPeExportFuncItem* byOrd = exports->GetItemFromName(u"ByOrd");
    ASSERT_NE(byOrd, nullptr);
    EXPECT_EQ(byOrd->GetForwardedLibName(), u"mylib.dll");
    EXPECT_EQ(byOrd->GetForwardedFuncName(), u"");
    EXPECT_EQ(byOrd->GetForwardedFuncOrdinal(), 12);

    TPXPeExportFuncItem* add = exports->GetItemFromName(u"FixAdd");
    ASSERT_NE(add, nullptr);
    EXPECT_FALSE(add->GetIsForwarded());
    EXPECT_EQ(add->AddressOrForwardStr(), Format(u"%.8x", {static_cast<Integer>(add->GetAddress())}));
    EXPECT_EQ(exports->GetItemFromOrdinal(add->GetOrdinal()), add);
    EXPECT_EQ(exports->GetItemFromAddress(add->GetAddress()), add);
    EXPECT_TRUE(exports->GetItemFromName(u"FixCounter")->GetIsExportedVariable());
    EXPECT_FALSE(add->GetIsExportedVariable());

    // "MessageBox" finds the W form unless the names must be equal.
    TPXPeExportFuncItem* box = exports->SmartFindName(u"MessageBox");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->GetName(), u"MessageBoxW");
    EXPECT_EQ(exports->SmartFindName(u"MessageBox", {scSimpleCompare}), nullptr);
    EXPECT_EQ(exports->SmartFindName(u"messageboxw"), nullptr);
    EXPECT_EQ(exports->SmartFindName(u"messageboxw", {scIgnoreCase}), box);

    // Ordinals 5..13 exist.
    EXPECT_FALSE(exports->OrdinalValid(4));
    EXPECT_TRUE(exports->OrdinalValid(5));
    EXPECT_TRUE(exports->OrdinalValid(13));
    EXPECT_FALSE(exports->OrdinalValid(14));

    // Sorting, then the bisection search by name.
    exports->SortList(esOrdinal, true);
    EXPECT_EQ(exports->GetItems(0)->GetOrdinal(), 13);
    exports->PrepareForFastNameSearch();
    for (Integer i = 1; i < exports->GetCount(); ++i)
        EXPECT_LT(exports->GetItems(i - 1)->GetName(), exports->GetItems(i)->GetName());
    EXPECT_EQ(exports->GetItemFromName(u"PeerFwd")->GetName(), u"PeerFwd");
    EXPECT_EQ(exports->GetItemFromName(u"Peer"), nullptr);
    exports->SortList(esAddrOrFwd);
    EXPECT_FALSE(exports->GetItems(0)->GetIsForwarded());
}

TEST(PeImage, CheckForwardsBetweenTwoDllsOfOneFolder)
{
    PETEST_REQUIRE_FIXTURES(64);
    for (bool withCache : {false, true}) {
        SCOPED_TRACE(withCache);
        TPXPeImagesCache cache;
        TPXPeImage image;
        image.SetFileName(Local(FixtureDir(64) + "/fixlib.dll"));
        TPXPeExportFuncList* exports = image.GetExportList();
        exports->CheckForwards(withCache ? &cache : nullptr);
        EXPECT_EQ(exports->GetItemFromName(u"PeerFwd")->GetResolveCheck(), icResolved);
        EXPECT_EQ(exports->GetItemFromName(u"PeerMissing")->GetResolveCheck(), icUnresolved);
        EXPECT_EQ(exports->GetItemFromName(u"LostFwd")->GetResolveCheck(), icUnresolved);
        EXPECT_EQ(exports->GetItemFromName(u"FixAdd")->GetResolveCheck(), icNotChecked);
        const auto& libs = exports->GetForwardedLibsList();
        EXPECT_EQ(libs.at(u"fixpeer.dll"), icUnresolved);
        EXPECT_EQ(libs.at(u"nolib.dll"), icUnresolved);
        EXPECT_EQ(exports->GetTotalResolveCheck(), icUnresolved);
        // The cache holds one image per library it was asked for.
        if (withCache) {
            EXPECT_EQ(cache.GetCount(), static_cast<Integer>(libs.size()));
        }
    }
}

TEST(PeImage, StatusesOfFilesThatAreNoImages)
{
    TempDir dir;
    TPXPeImage image;
    image.SetFileName(Local(dir.Write("text.dll", {'h', 'e', 'l', 'l', 'o'})));
    EXPECT_EQ(image.GetStatus(), stNotPE);
    EXPECT_EQ(image.GetDirectories(0).VirtualAddress, 0u);
    EXPECT_EQ(image.GetExportList()->GetCount(), 0);
    EXPECT_EQ(image.GetSectionCount(), 0);
    EXPECT_THROW(image.GetDirectories(16), ERangeError);

    image.SetFileName(Local(dir.Path() + "/missing.dll"));
    EXPECT_EQ(image.GetStatus(), stNotFound);

    TTestPe arm;
    arm.Machine = 0x1C0;
    image.SetFileName(Local(dir.Write("arm.dll", arm.Build())));
    EXPECT_EQ(image.GetStatus(), stNotSupported);

    // A section table running past the end of the file.
    TTestPe cut;
    cut.Sections.push_back({".text", 0x1000, std::vector<Byte>(16, 0x90), 0x60000020});
    std::vector<Byte> bytes = cut.Build();
    bytes[0x80 + 6] = 200; // NumberOfSections
    bytes.resize(0x200);
    image.SetFileName(Local(dir.Write("cut.dll", bytes)));
    EXPECT_EQ(image.GetStatus(), stError);

    // A module of this process that is no PE image, and handle 0.
    TPXPeImage attached;
    attached.AttachLoadedModule(reinterpret_cast<NativeUInt>(GetExeModuleHandle()));
    EXPECT_EQ(attached.GetStatus(), stNotPE);
    attached.AttachLoadedModule(0);
    EXPECT_EQ(attached.GetStatus(), stNotLoaded);
}

TEST(PeImage, ModuleTypeOfImageFiles)
{
    TempDir dir;
    TTestPe dll;
    dll.Sections.push_back({".data", 0x1000, std::vector<Byte>(16, 1)});
    EXPECT_EQ(GetImageFileModuleType(Local(dir.Write("a.dll", dll.Build()))), 2);
    EXPECT_EQ(GetImageFileModuleType(Local(dir.Write("a.BPL", dll.Build()))), 3);
    TTestPe exe = dll;
    exe.Characteristics = 0x0102;
    EXPECT_EQ(GetImageFileModuleType(Local(dir.Write("a.exe", exe.Build()))), 0);
    EXPECT_EQ(GetImageFileModuleType(Local(dir.Path() + "/none.dll")), 0);

    TMemoryStream stream;
    std::vector<Byte> bytes = dll.Build();
    stream.Write(bytes.data(), static_cast<Integer>(bytes.size()));
    EXPECT_EQ(StreamImageTarget(stream), 1);
    TPXStreamNtHeaders64 h64;
    EXPECT_TRUE(ReadStreamNtHeaders64(stream, h64));
    EXPECT_EQ(h64.Offset, 0x80u);
}

TEST(PeImage, CompilerResourcesOfTheImageItself)
{
    PETEST_REQUIRE_FIXTURES(32);
    TPXPeBorImage lib;
    lib.SetFileName(Local(FixtureDir(32) + "/fixlib.dll"));
    ASSERT_TRUE(lib.StatusOK());
    EXPECT_TRUE(lib.GetIsBorlandImage()); // DVCLAL
    EXPECT_FALSE(lib.GetIsPackage());     // PACKAGEINFO without PACKAGEOPTIONS
    TPXPeBorImage package;
    package.SetFileName(Local(FixtureDir(32) + "/fixzero.dll"));
    EXPECT_TRUE(package.GetIsPackage());
    EXPECT_TRUE(package.GetIsBorlandImage());
    TPXPeBorImage plain;
    plain.SetFileName(Local(FixtureDir(32) + "/fixpeer.dll"));
    ASSERT_TRUE(plain.StatusOK());
    EXPECT_FALSE(plain.GetIsBorlandImage());
    package.Clear();
    EXPECT_FALSE(package.GetIsPackage());
}

namespace {

// Entries of a debug directory: type i + 1 each.
std::vector<Byte> DebugEntries(int count)
{
    std::vector<Byte> b(static_cast<std::size_t>(count) * 28, 0);
    for (int i = 0; i < count; ++i) Put32(b, static_cast<std::size_t>(i) * 28 + 12, static_cast<Cardinal>(i + 1));
    return b;
}

} // namespace

TEST(PeImage, DebugDirectoryCountsEntriesBySize)
{
    TempDir dir;
    // In ".debug" at the directory's address: Size 56 is two entries, not 56.
    TTestPe pe;
    pe.Sections.push_back({".text", 0x1000, std::vector<Byte>(16, 0x90), 0x60000020});
    pe.Sections.push_back({".debug", 0x2000, DebugEntries(3)});
    pe.Directories[IMAGE_DIRECTORY_ENTRY_DEBUG] = {0x2000, 56};
    TPXPeImage image;
    image.SetFileName(Local(dir.Write("debug.dll", pe.Build())));
    ASSERT_TRUE(image.StatusOK());
    ASSERT_EQ(image.GetDebugList()->GetCount(), 2);
    EXPECT_EQ(image.GetDebugList()->GetItems(1).Type, 2u);

    // A size far past the section is cut at the section's end.
    pe.Directories[IMAGE_DIRECTORY_ENTRY_DEBUG] = {0x2000, 0x100000};
    image.SetFileName(Local(dir.Write("huge.dll", pe.Build())));
    EXPECT_EQ(image.GetDebugList()->GetCount(), 0x200 / 28);

    // In ".rdata", for a file and for a laid-out image: the entries are
    // found through the RVA, whatever the raw data's file offset.
    TTestPe rd;
    std::vector<Byte> rdata(0x40, 0);
    std::vector<Byte> entries = DebugEntries(2);
    rdata.insert(rdata.end(), entries.begin(), entries.end());
    rd.Sections.push_back({".text", 0x1000, std::vector<Byte>(16, 0x90), 0x60000020});
    rd.Sections.push_back({".rdata", 0x3000, rdata});
    rd.Directories[IMAGE_DIRECTORY_ENTRY_DEBUG] = {0x3040, 56};
    std::string file = dir.Write("rdata.dll", rd.Build());
    image.SetFileName(Local(file));
    ASSERT_EQ(image.GetDebugList()->GetCount(), 2);
    EXPECT_EQ(image.GetDebugList()->GetItems(0).Type, 1u);
    HMODULE module = LoadImageLayout(Local(file));
    ASSERT_NE(module, nullptr);
    {
        TPXPeImage attached;
        attached.AttachLoadedModule(reinterpret_cast<NativeUInt>(module));
        ASSERT_EQ(attached.GetDebugList()->GetCount(), 2);
        EXPECT_EQ(attached.GetDebugList()->GetItems(0).Type, 1u);
        EXPECT_EQ(attached.GetDebugList()->GetItems(1).Type, 2u);
        EXPECT_EQ(attached.RvaToVa(0x3040), reinterpret_cast<Byte*>(module) + 0x3040);
        EXPECT_EQ(attached.RvaToSection(0x3040)->VirtualAddress, 0x3000u);
    }
    FreeImageLayout(module);
}

TEST(PeImage, DamagedExportTablesGiveNoData)
{
    TempDir dir;
    // An export directory in ".edata" at 0x2000 with two functions and
    // four names: one with an ordinal index past the functions table, one
    // whose name lies outside the image, one without a NUL before the
    // section ends, one sound.
    std::vector<Byte> ed(0x200, 0);
    Put32(ed, 12, 0x2100);  // Name
    Put32(ed, 16, 1);       // Base
    Put32(ed, 20, 2);       // NumberOfFunctions
    Put32(ed, 24, 4);       // NumberOfNames
    Put32(ed, 28, 0x2040);  // functions
    Put32(ed, 32, 0x2060);  // names
    Put32(ed, 36, 0x2080);  // ordinals
    Put32(ed, 0x40, 0x1000);
    Put32(ed, 0x44, 0x1004);
    Put32(ed, 0x60, 0x2110);
    Put32(ed, 0x64, 0x7FFFFFF0);
    Put32(ed, 0x68, 0x21F8);
    Put32(ed, 0x6C, 0x2118);
    Put16(ed, 0x80, 7);  // past NumberOfFunctions
    Put16(ed, 0x82, 0);
    Put16(ed, 0x84, 1);
    Put16(ed, 0x86, 1);
    PutStr(ed, 0x100, "dmg.dll");
    PutStr(ed, 0x110, "Bad");
    PutStr(ed, 0x118, "Good");
    std::memset(&ed[0x1F8], 'x', 8); // runs to the end of the section's raw data
    TTestPe pe;
    pe.Sections.push_back({".text", 0x1000, std::vector<Byte>(16, 0x90), 0x60000020});
    pe.Sections.push_back({".edata", 0x2000, ed});
    pe.Directories[IMAGE_DIRECTORY_ENTRY_EXPORT] = {0x2000, 0x28};
    TPXPeImage image;
    image.SetFileName(Local(dir.Write("dmg.dll", pe.Build())));
    ASSERT_TRUE(image.StatusOK());
    TPXPeExportFuncList* exports = image.GetExportList();
    ASSERT_EQ(exports->GetCount(), 1);
    EXPECT_EQ(exports->GetItems(0)->GetName(), u"Good");
    EXPECT_EQ(exports->GetItems(0)->GetOrdinal(), 2);
    EXPECT_EQ(exports->GetItems(0)->GetAddress(), 0x1004u);
    EXPECT_EQ(exports->GetName(), u"dmg.dll");

    // Tables whose RVAs lie outside the image.
    Put32(ed, 24, 0xFFFFFFFF);
    Put32(ed, 32, 0xFFFFFF00);
    pe.Sections[1].Data = ed;
    image.SetFileName(Local(dir.Write("dmg2.dll", pe.Build())));
    EXPECT_EQ(image.GetExportList()->GetCount(), 0);
}

TEST(PeImage, AliasRegisteredWhileOpenAndFreedByClear)
{
    PETEST_REQUIRE_FIXTURES(32);
    InstallCreateFileAHook();
    std::size_t before = 0;
    for (std::size_t i = 0; i < AnsiFileNameSlotCount(); ++i)
        before += AnsiFileNameSlot(i).OrigFileName.empty() ? 0 : 1;
    {
        TPXPeImage image;
        String file = Local(FixtureDir(32) + "/fixlib.dll");
        image.SetFileName(file);
        // The file opened through its alias.
        EXPECT_TRUE(image.StatusOK());
        EXPECT_EQ(image.GetLoadedImage().ModuleName.rfind("C:\\{", 0), 0u);
        std::size_t used = 0;
        for (std::size_t i = 0; i < AnsiFileNameSlotCount(); ++i)
            used += AnsiFileNameSlot(i).OrigFileName == file ? 1 : 0;
        EXPECT_EQ(used, 1u);
    }
    std::size_t after = 0;
    for (std::size_t i = 0; i < AnsiFileNameSlotCount(); ++i)
        after += AnsiFileNameSlot(i).OrigFileName.empty() ? 0 : 1;
    EXPECT_EQ(after, before);
    EAnsiFileNamesFixStop();
}
