// The modules list: look-ups in the plain and the shared list, module
// facts of PE images laid out in the process (fixtures and images built
// here), the logger data in a resource or a file tail, the options life
// cycle and the modules table.
#include "pallixlog/EClasses.h"
#include "pallixlog/ECompatibility.h"
#include "pallixlog/EPeImage.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EReportText.h"
#include "pallixlog/ETexts.h"
#include "LoggerTestSupport.h"
#include "PeTestImage.h"
#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/Paths.h"
#include "windows/ImageHlp.h"
#include "windows/ProcessModules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <utime.h>

using namespace petest;

namespace {

// A laid-out image for the test's lifetime.
class Layout {
public:
    explicit Layout(const std::string& file) : FModule(LoadImageLayout(Local(file))) {}
    ~Layout()
    {
        if (FModule) FreeImageLayout(FModule);
    }
    NativeUInt Handle() const { return reinterpret_cast<NativeUInt>(FModule); }
    void Free()
    {
        FreeImageLayout(FModule);
        FModule = nullptr;
    }

private:
    HMODULE FModule;
};

// The shared list exists only inside the test.
struct SharedListGuard {
    ~SharedListGuard() { FreeModulesList(); }
};

template <class T>
void Free(T* object)
{
    object->Destroy();
    delete object;
}

std::vector<Byte> ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<Byte>(std::istreambuf_iterator<char>(f), {});
}

// The file-tail form of the logger data: block, its length, the signature.
std::vector<Byte> Tail(Word version, Cardinal lengthField = 0)
{
    std::vector<Byte> block(14, 0);
    Put16(block, 0, version);
    std::vector<Byte> out = block;
    Put32(out, out.size(), lengthField ? lengthField : static_cast<Cardinal>(block.size()));
    Put32(out, out.size(), 0x700FAB10);
    return out;
}

} // namespace

TEST(ModulesList, LookUpsInThePlainList)
{
    TPallixModulesList* list = CreateChecked<TPallixModulesList>();
    NativeUInt exe = reinterpret_cast<NativeUInt>(GetExeModuleHandle());
    EXPECT_EQ(list->ModuleInfoByHandle(0), nullptr);
    // Outside Refresh a plain list adds nothing.
    EXPECT_EQ(list->ModuleInfoByHandle(exe), nullptr);
    list->Refresh(true);
    ASSERT_GT(list->GetCount(), 1);
    for (Integer i = 1; i < list->GetCount(); ++i) EXPECT_LT(list->GetItem(i - 1)->Handle, list->GetItem(i)->Handle);
    TPallixModuleInfo* rec = list->ModuleInfoByHandle(exe);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->ModuleType, mtProgram);
    EXPECT_GT(rec->Size, 0u);
    EXPECT_NE(rec->LastModified, 0);
    // Code of this test lies in the executable's code range.
    auto here = reinterpret_cast<NativeUInt>(&Tail);
    EXPECT_LE(rec->CodeBegin, here);
    EXPECT_LT(here, rec->CodeEnd);
    EXPECT_EQ(list->ModuleInfoByAddr(here), rec);
    // Heap memory lies in no module.
    auto heap = std::make_unique<int>(1);
    EXPECT_EQ(list->ModuleInfoByAddr(reinterpret_cast<NativeUInt>(heap.get())), nullptr);
    EXPECT_EQ(list->FindModuleInfoByAddr(reinterpret_cast<NativeUInt>(heap.get())), nullptr);

    // A copy is deep.
    TPallixModulesList* copy = CreateChecked<TPallixModulesList>();
    copy->Assign(list);
    EXPECT_EQ(copy->GetCount(), list->GetCount());
    EXPECT_NE(copy->GetItem(0), list->GetItem(0));
    EXPECT_EQ(copy->GetItem(0)->Name, list->GetItem(0)->Name);
    Free(copy);
    Free(list);
}

// Each report lists the modules anew, and each record asks for its own
// module again and reads its headers: the dynamic linker's objects are
// listed only after one was loaded or unloaded (and such a change is in the
// next list), and their headers lie in their own segments, which need no
// reading of the memory map.
TEST(ModulesList, ReportsListTheLinkersObjectsOnlyAfterAModuleChange)
{
    auto holds = [](TPallixModulesList* list, const String& name) {
        for (Integer i = 0; i < list->GetCount(); ++i)
            if (ExtractFileName(list->GetItem(i)->Name) == name) return true;
        return false;
    };
    const String library = u"libthread_db.so.1";
    TPallixModulesList* list = CreateChecked<TPallixModulesList>();
    list->Refresh(true);
    const Integer count = list->GetCount();
    ASSERT_FALSE(holds(list, library));
    const unsigned listed = ProcessModuleListings();
    const unsigned readings = MemoryMapReadings();
    for (int report = 0; report < 3; ++report) {
        list->Refresh(true);
        EXPECT_EQ(list->GetCount(), count);
    }
    EXPECT_EQ(ProcessModuleListings(), listed);
    EXPECT_EQ(MemoryMapReadings(), readings);

    void* handle = ::dlopen("libthread_db.so.1", RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    list->Refresh(true);
    EXPECT_TRUE(holds(list, library));
    EXPECT_EQ(list->GetCount(), count + 1);
    ::dlclose(handle);
    list->Refresh(true);
    EXPECT_FALSE(holds(list, library));
    EXPECT_EQ(list->GetCount(), count);
    EXPECT_GT(ProcessModuleListings(), listed);
    Free(list);
}

TEST(ModulesList, ModuleLoadedLaterJoinsTheSharedListOnly)
{
    PETEST_REQUIRE_FIXTURES(32);
    SharedListGuard guard;
    TPallixModulesList* plain = CreateChecked<TPallixModulesList>();
    plain->Refresh(false);
    TPallixModulesListEx* shared = GetModulesList();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(PeekModulesList(), shared);
    EXPECT_EQ(GetModulesList(), shared);

    for (int width : {32, 64}) {
        SCOPED_TRACE(width);
        std::string file = FixtureDir(width) + "/fixlib.dll";
        Layout lib(file);
        ASSERT_NE(lib.Handle(), 0u);
        EXPECT_EQ(plain->ModuleInfoByHandle(lib.Handle()), nullptr);
        TPallixModuleInfoEx* rec = shared->ModuleInfoByHandleEx(lib.Handle());
        ASSERT_NE(rec, nullptr);
        EXPECT_TRUE(IsKnownModule(lib.Handle()));
        EXPECT_EQ(rec->Name, ExpandFileName(Local(file)));
        EXPECT_EQ(rec->Description, u"Fixture library");
        EXPECT_EQ(rec->Version, u"1.2.3.4");
        EXPECT_EQ(rec->Size, ReadAll(file).size());
        EXPECT_EQ(rec->ModuleType, GetModuleKind(reinterpret_cast<HMODULE>(lib.Handle())));
        EXPECT_NE(rec->ModuleType, mtUnknown);
        // The first section is the code.
        auto* text = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
            LoadedModuleFindSection(reinterpret_cast<void*>(lib.Handle()), u".text"));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(rec->CodeBegin, lib.Handle() + text->VirtualAddress);
        // The logger data's version word as stored, and the options it brings.
        EXPECT_EQ(rec->ExtraInformation.PallixVersion, 602);
        ASSERT_NE(rec->ExtraInformation.Options, nullptr);
        EXPECT_EQ(rec->ExtraInformation.Options->GetModuleName(), rec->Name);
        EXPECT_EQ(shared->ModuleInfoByAddr(lib.Handle() + text->VirtualAddress + 1), rec);

        // Options destroyed elsewhere are forgotten by their record.
        TPallixModuleOptions* options = rec->ExtraInformation.Options;
        options->Destroy();
        delete options;
        EXPECT_EQ(rec->ExtraInformation.Options, nullptr);

        // Gone from memory: Cleanup keeps the record with handle 0 in front.
        lib.Free();
        shared->Cleanup();
        EXPECT_EQ(shared->GetItem(0)->Handle, 0u);
        EXPECT_EQ(shared->GetItem(0)->Name, ExpandFileName(Local(file)));
        shared->Refresh(true); // always partial: drops only what is gone
        EXPECT_NE(shared->GetItem(0)->Handle, 0u);
    }
    Free(plain);
}

TEST(ModulesList, PurgeRebuildsARecordWhoseFileChanged)
{
    PETEST_REQUIRE_FIXTURES(64);
    SharedListGuard guard;
    TempDir dir;
    std::string file = dir.Write("purge.dll", ReadAll(FixtureDir(64) + "/fixlib.dll"));
    Layout lib(file);
    TPallixModulesListEx* shared = GetModulesList();
    TPallixModuleInfo* rec = shared->ModuleInfoByHandle(lib.Handle());
    ASSERT_NE(rec, nullptr);
    TDateTime before = rec->LastModified;
    struct utimbuf times{1000000000, 1000000000};
    ASSERT_EQ(::utime(file.c_str(), &times), 0);
    shared->Purge();
    rec = shared->FindModuleInfoByHandle(lib.Handle());
    ASSERT_NE(rec, nullptr);
    EXPECT_NE(rec->LastModified, before);
    TDateTime now;
    ASSERT_TRUE(GetFileModifiedTime(Local(file), now));
    EXPECT_EQ(rec->LastModified, now);
}

TEST(ModulesList, CodeAndDataRangesFromTheHeaders)
{
    TempDir dir;
    struct Case {
        const char* Name;
        std::vector<TTestSection> Sections;
        NativeUInt CodeBegin, CodeEnd;
    };
    const Case cases[] = {
        // A packed image: "UPX0" with 0xE0000080 holds the code.
        {"upx", {{"UPX0", 0x1000, {}, 0xE0000080, 0x3000}, {"UPX1", 0x4000, std::vector<Byte>(16, 1), 0xE0000040}},
         0x1000, 0x4000},
        // Two code sections in a row make one range.
        {"two", {{".text", 0x1000, std::vector<Byte>(16, 0x90), 0x60000020}, {".itext", 0x2000, std::vector<Byte>(32, 0x90), 0x60000020}},
         0x1000, 0x2020},
        // No code section first: BaseOfCode and SizeOfCode.
        {"base", {{".data", 0x1000, std::vector<Byte>(16, 1)}, {".text", 0x2000, std::vector<Byte>(16, 0x90), 0x60000020}},
         0x2000, 0x2010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestPe pe;
        pe.Sections = c.Sections;
        pe.BaseOfCode = 0x2000;
        pe.SizeOfCode = 0x10;
        pe.BaseOfData = 0x5000;
        pe.SizeOfInitializedData = 0x100;
        pe.SizeOfUninitializedData = 0x20;
        Layout lib(dir.Write(std::string(c.Name) + ".dll", pe.Build()));
        ASSERT_NE(lib.Handle(), 0u);
        TPallixModulesList* list = CreateChecked<TPallixModulesList>();
        TPallixModuleInfo* rec = list->UpdateModuleInfo(lib.Handle(), String(), true);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->CodeBegin - lib.Handle(), c.CodeBegin);
        EXPECT_EQ(rec->CodeEnd - lib.Handle(), c.CodeEnd);
        EXPECT_EQ(rec->DataBegin - lib.Handle(), 0x5000u);
        EXPECT_EQ(rec->DataEnd - rec->DataBegin, 0x120u);
        EXPECT_EQ(rec->VirtualSize, GetImageLayoutSize(reinterpret_cast<HMODULE>(lib.Handle())));
        // No version resource: empty texts.
        EXPECT_EQ(rec->Version, u"");
        EXPECT_EQ(rec->Description, u"");
        Free(list);
    }
}

TEST(ModulesList, LoggerDataInResourceOrFileTail)
{
    TempDir dir;
    // The tail on a copy of a real ELF file.
    std::vector<Byte> elf = ReadAll("/bin/true");
    ASSERT_GT(elf.size(), 4u);
    ASSERT_EQ(elf[1], 'E');
    std::vector<Byte> withTail = elf;
    std::vector<Byte> tail = Tail(7007);
    withTail.insert(withTail.end(), tail.begin(), tail.end());
    String tailed = Local(dir.Write("tailed", withTail));
    EXPECT_TRUE(ModuleHasDataTail(0, tailed));
    EXPECT_TRUE(ModuleHasLoggerData(0, tailed));
    EXPECT_EQ(GetModuleDataVersion(0, tailed), 7007);
    String plain = Local(dir.Write("plain", elf));
    EXPECT_FALSE(ModuleHasDataTail(0, plain));
    EXPECT_EQ(GetModuleDataVersion(0, plain), 0);
    // A length past the start of the file is no data.
    std::vector<Byte> badLength = elf;
    std::vector<Byte> bad = Tail(7007, 0x7FFFFFF0);
    badLength.insert(badLength.end(), bad.begin(), bad.end());
    EXPECT_EQ(GetModuleDataVersion(0, Local(dir.Write("badlen", badLength))), 0);
    EXPECT_FALSE(ModuleHasDataTail(0, Local(dir.Path() + "/none")));

    PETEST_REQUIRE_FIXTURES(32);
    // A resource whose first bytes are no signature counts as absent; the
    // tail of the module's file is tried instead.
    std::vector<Byte> peer = ReadAll(FixtureDir(32) + "/fixpeer.dll");
    std::vector<Byte> tail602 = Tail(602);
    peer.insert(peer.end(), tail602.begin(), tail602.end());
    Layout lib(dir.Write("fixpeer.dll", peer));
    EXPECT_FALSE(ModuleHasDataResource(lib.Handle()));
    EXPECT_TRUE(ModuleHasDataTail(lib.Handle()));
    EXPECT_EQ(GetModuleDataVersion(lib.Handle()), 602);
    Cardinal size = 0;
    EXPECT_NE(GetModuleResource(lib.Handle(), u"PXDATA", RT_RCDATA, size), nullptr);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(GetModuleResource(lib.Handle(), u"NOSUCH", RT_RCDATA, size), nullptr);
    EXPECT_EQ(size, 0u);
    // Not a known loaded module: no resource.
    EXPECT_EQ(GetModuleResource(0x1000, u"PXDATA", RT_RCDATA, size), nullptr);
}

TEST(ModulesList, FileVersionAndDescription)
{
    PETEST_REQUIRE_FIXTURES(64);
    String description, version;
    GetFileVersionAndDescription(Local(FixtureDir(64) + "/fixlib.dll"), description, version);
    EXPECT_EQ(description, u"Fixture library");
    EXPECT_EQ(version, u"1.2.3.4");
    GetFileVersionAndDescription(Local(FixtureDir(64) + "/fixzero.dll"), description, version);
    EXPECT_EQ(version, u""); // 0.0.0.0
    EXPECT_EQ(description, u"");
    GetFileVersionAndDescription(u"/no/such/file.dll", description, version);
    EXPECT_EQ(version, u"");
}

TEST(ModulesList, BuildTimeFromTheHeaders)
{
    TempDir dir;
    TTestPe pe64;
    pe64.Is64 = true;
    pe64.TimeDateStamp = 1700000000;
    pe64.Sections.push_back({".data", 0x1000, std::vector<Byte>(16, 1)});
    Layout lib64(dir.Write("b64.dll", pe64.Build()));
    EXPECT_DOUBLE_EQ(GetModuleBuildTime(lib64.Handle()), UnixTimeToDateTime(1700000000));
    TDateTime date;
    EXPECT_TRUE(GetModuleCompilationDate(lib64.Handle(), false, date));
    EXPECT_DOUBLE_EQ(date, UnixTimeToDateTime(1700000000));

    // A 32-bit image: the resource directory's DOS stamp, local time.
    TTestPe pe32;
    std::vector<Byte> rsrc(16, 0);
    Cardinal dos = (Cardinal((2020 - 1980) << 9 | 5 << 5 | 17) << 16) | (13 << 11 | 45 << 5 | 10);
    Put32(rsrc, 4, dos);
    pe32.Sections.push_back({".rsrc", 0x1000, rsrc});
    pe32.Directories[IMAGE_DIRECTORY_ENTRY_RESOURCE] = {0x1000, 16};
    Layout lib32(dir.Write("b32.dll", pe32.Build()));
    EXPECT_DOUBLE_EQ(GetModuleBuildTime(lib32.Handle()), LocalToUTCDateTime(EncodeDateTime(2020, 5, 17, 13, 45, 20, 0)));
    // Nothing to read: 0.
    EXPECT_EQ(GetModuleBuildTime(0), 0);
    EXPECT_EQ(GetModuleBuildTime(reinterpret_cast<NativeUInt>(GetExeModuleHandle())), 0);
    EXPECT_FALSE(GetModuleCompilationDate(reinterpret_cast<NativeUInt>(GetExeModuleHandle()), true, date));
}

namespace {

TPallixModuleInfo* Record(TPallixModulesList* list, NativeUInt handle, const char16_t* name, const char16_t* version)
{
    TPallixModuleInfo* rec = list->NewItem();
    rec->Handle = handle;
    rec->Name = name;
    rec->Version = version;
    rec->Description = u"Desc|ription";
    rec->Size = 12345;
    rec->LastModified = EncodeDateTime(2021, 3, 4, 5, 6, 7, 0);
    list->Add(rec);
    return rec;
}

} // namespace

TEST(ModulesTable, WidthsRowsAndLines)
{
    TPallixModulesList* list = CreateChecked<TPallixModulesList>();
    Record(list, 0x20000000, u"C:\\Program Files\\App\\LongerModuleName.dll", u"10.2.3.4");
    Record(list, 0x10000000, u"C:\\App\\a.exe", u"");
    auto* f = dynamic_cast<TPallixModulesFormatter*>(list->GetFormatter());
    ASSERT_NE(f, nullptr);
    f->SetCaptionHeader(u"Modules:");
    TStrings* lines = f->GetAsStrings();
    ASSERT_EQ(lines->GetCount(), 7);
    // Widths: the longest of caption and cells; the handle at least 8.
    Integer expected = 8 + std::max<Integer>(GetDefaultText(mtModules_Handle).size(), 8) + Integer(std::u16string(u"LongerModuleName.dll").size()) +
                       std::max<Integer>(GetDefaultText(mtModules_Description).size(), 12) +
                       std::max<Integer>(GetDefaultText(mtModules_Version).size(), 8) +
                       std::max<Integer>(GetDefaultText(mtModules_Size).size(), 5) +
                       std::max<Integer>(GetDefaultText(mtModules_LastModified).size(), 19) +
                       std::max<Integer>(GetDefaultText(mtModules_Path).size(), 21);
    EXPECT_EQ(f->GetLineLen(), expected);
    EXPECT_EQ(lines->Get(0), u"Modules:");
    EXPECT_EQ(lines->Get(1), String(std::size_t(expected), u'-'));
    EXPECT_EQ(lines->Get(3), lines->Get(1));
    EXPECT_EQ(lines->Get(6), lines->Get(1));
    // Rows in list order (ascending handles), cells padded and made safe.
    String row = lines->Get(4);
    EXPECT_EQ(row.substr(0, 10), u"|10000000|");
    EXPECT_NE(row.find(u"|Desc ription"), String::npos);
    EXPECT_NE(row.find(u"|12345"), String::npos);
    EXPECT_NE(row.find(u"|2021-03-04 05:06:07"), String::npos);
    EXPECT_NE(row.find(u"|C:\\App\\"), String::npos);
    EXPECT_EQ(row.size(), std::size_t(expected));
    EXPECT_EQ(lines->Get(5).size(), std::size_t(expected));
    EXPECT_EQ(list->GetItemText(1), lines->Get(5));

    // A caption for one call only.
    String text = ModulesListToText(list, u"Other:");
    EXPECT_EQ(text.substr(0, 6), u"Other:");
    EXPECT_EQ(f->GetCaptionHeader(), u"Modules:");
    EXPECT_EQ(ModulesListToText(list).substr(0, 8), u"Modules:");

    try {
        f->SetAsStrings(lines);
        FAIL() << "setting the table's text must fail";
    } catch (const Exception& e) {
        EXPECT_EQ(e.GetMessage(), u"Unsuppported");
    }
    Free(list);
}

TEST(ModulesTable, EmptyListsAndRowBeforeMeasuring)
{
    EXPECT_EQ(ModulesListToText(nullptr), u"");
    String text = ModulesListToText(nullptr, u"Header");
    TStringList lines;
    lines.SetText(text);
    ASSERT_EQ(lines.GetCount(), 2);
    EXPECT_EQ(lines.Get(0), u"Header");
    EXPECT_EQ(lines.Get(1).find_first_not_of(u'-'), String::npos);

    TPallixModulesList* list = CreateChecked<TPallixModulesList>();
    Record(list, 0x10000000, u"C:\\a.dll", u"1.0.0.0");
    EXPECT_THROW(list->GetFormatter()->GetItemText(0), EAssertionFailed);
    Free(list);
}

TEST(ModulesOptions, MainModuleWithoutOptionsEnds31Then11)
{
    static std::vector<Cardinal> codes;
    codes.clear();
    logtest::DebugCapture capture;
    SetModulesTerminateProc([](Cardinal code) { codes.push_back(code); });
    SetModuleOptionsFactory(nullptr);
    TPallixModuleOptions* options = GetMainModuleOptions();
    EXPECT_NE(options, nullptr);
    EXPECT_EQ(codes, (std::vector<Cardinal>{31, 11}));
    bool told = false;
    for (const String& line : capture.Lines())
        told = told || line.find(u"without activated PallixLog") != String::npos;
    EXPECT_TRUE(told);
    SetModulesTerminateProc(nullptr);
    ResetMainModuleOptions();
}

TEST(ModulesOptions, FactoryAnswersAndTheSavedTextIsAppliedOnce)
{
    static TPallixModuleOptions* made = nullptr;
    made = CreateChecked<TPallixModuleOptions>(u"main");
    SetModuleOptionsFactory([](NativeUInt) { return made; });
    NativeUInt main = reinterpret_cast<NativeUInt>(GetMainModuleHandle());
    EXPECT_EQ(GetModuleOptions(main), made);
    EXPECT_EQ(GetMainModuleOptions(), made);
    EXPECT_EQ(GetModuleOptions(0x1234), made); // other modules ask the factory each time

    // Shutdown saves the main options' text; the rebuilt options get it once.
    EXPECT_EXIT(
        {
            made->SetOption(u"_Marker", u"kept");
            EModulesStop();
            bool ok = GetPendingOptionsText() != nullptr && GetModulesList() == nullptr;
            TPallixModuleOptions* rebuilt = CreateChecked<TPallixModuleOptions>(u"main");
            made = rebuilt;
            ok = ok && GetModuleOptions(main) == rebuilt && GetPendingOptionsText() == nullptr;
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    SetModuleOptionsFactory(nullptr);
    ResetMainModuleOptions();
    Free(made);
}
