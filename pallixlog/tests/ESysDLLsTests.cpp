// System libraries on demand, COM binding, the operating-system entry
// points and class inspection over synthetic 32-bit class tables.

#include "pallixlog/ESysDLLs.h"

#include "pallixlog/ELowLevel.h"
#include "pallixlog/MemoryMap_NtDll.h"
#include "rtl/SysServices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>

namespace {

// Every test starts and ends with no cached library and no name map, so
// the process-wide caches do not carry over.
class SysLibs : public ::testing::Test {
protected:
    void SetUp() override { ReleaseSystemLibrariesNow(); }
    void TearDown() override
    {
        ReleaseSystemLibrariesNow();
        SetLibraryNameMap({});
        SetDbgHelpLibraryPath(u"");
        for (const Char* name : registered_)
            UnregisterInProcessModule(name);
    }
    void Register(const Char* name, TModuleExports exports = {})
    {
        RegisterInProcessModule(name, std::move(exports));
        registered_.push_back(name);
    }

private:
    std::vector<const Char*> registered_;
};

Cardinal g_comMode = 99;
int g_comInits = 0;
HRESULT FakeCoInitializeEx(void*, Cardinal mode)
{
    g_comMode = mode;
    return 0;
}
HRESULT FakeCoInitialize(void*)
{
    ++g_comInits;
    return 1; // S_FALSE: already initialised
}

} // namespace

TEST_F(SysLibs, WinSockFallsBackAndMissingLibrariesStayZero)
{
    // "ws2_32.dll" has no stand-in; "wsock32.dll" maps to a real shared object.
    SetLibraryNameMap({{u"WSOCK32.DLL", "libm.so.6"}});
    HMODULE sock = GetWinSockHandle();
    ASSERT_NE(sock, nullptr);
    EXPECT_EQ(GetLoadedModuleName(sock), u"wsock32.dll");
    EXPECT_NE(GetProcAddress(sock, "cos"), nullptr);
    EXPECT_EQ(GetWinSockHandle(), sock); // cached

    EXPECT_EQ(GetWinInetHandle(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(GetErrorMode(), 0u); // restored after the silent load
}

TEST_F(SysLibs, PathLibrariesLoadOnlyWithAPath)
{
    Register(u"C:\\Tools\\dbghelp.dll");
    Register(u"C:\\Tools\\symsrv.dll");
    EXPECT_EQ(GetDbgHelpHandle(), nullptr);
    EXPECT_EQ(InProcessModuleLoadCount(u"C:\\Tools\\dbghelp.dll"), 0);
    EXPECT_EQ(GetMAPIHandle(), nullptr);

    SetDbgHelpLibraryPath(u"C:\\Tools\\dbghelp.dll");
    EXPECT_NE(GetDbgHelpHandle(), nullptr);
    EXPECT_NE(GetDbgHelpHandle(), nullptr);
    EXPECT_EQ(InProcessModuleLoadCount(u"C:\\Tools\\dbghelp.dll"), 1);
    EXPECT_EQ(InProcessModuleLoadCount(u"C:\\Tools\\symsrv.dll"), 1); // from the same folder
}

TEST_F(SysLibs, ComBindsAtRunTime)
{
    EXPECT_EQ(SafeCoInitialize(nullptr), E_NOTIMPL);
    EXPECT_EQ(SafeCoInitializeEx(nullptr, COINIT_MULTITHREADED), E_NOTIMPL);
    EXPECT_NO_THROW(SafeCoUninitialize());
    EXPECT_NO_THROW(SafeCoTaskMemFree(nullptr));
    ReleaseSystemLibrariesNow();

    g_comMode = 99; // not a mode: the fake must set it
    g_comInits = 0;
    Register(u"OLE32.dll", {{"CoInitializeEx", reinterpret_cast<FARPROC>(&FakeCoInitializeEx)},
                            {"CoInitialize", reinterpret_cast<FARPROC>(&FakeCoInitialize)}});
    EXPECT_EQ(SafeCoInitializeEx(nullptr, COINIT_MULTITHREADED), 0);
    EXPECT_EQ(g_comMode, COINIT_MULTITHREADED);
    EXPECT_EQ(g_comInits, 0);
    EXPECT_EQ(SafeCoInitialize(nullptr), 1);
}

TEST_F(SysLibs, EntryPointsResolveWithFallbacks)
{
    auto some = reinterpret_cast<FARPROC>(&FakeCoInitialize);
    auto other = reinterpret_cast<FARPROC>(&FakeCoInitializeEx);
    Register(u"ntdll.dll", {{"ZwClose", some}, {"NtQueryInformationThread", some}});
    Register(u"kernel32.dll", {{"OpenThread", some}, {"GetProcessImageFileNameW", some}});
    Register(u"PSAPI.DLL", {{"GetProcessImageFileNameW", other}, {"EnumProcesses", some}});
    MemoryMapNtDllStart();
    const TOSEntryPoints& e = OSEntryPoints();
    EXPECT_EQ(e.ZwClose, some);
    EXPECT_EQ(e.ZwOpenFile, nullptr);
    EXPECT_EQ(e.OpenThread, some);
    EXPECT_EQ(e.GetProcessImageFileNameW, other); // PSAPI before kernel32's plain form
    EXPECT_EQ(e.StackWalk64, nullptr);
    EXPECT_EQ(ResolvedOSEntryPointCount(), 5);
    MemoryMapNtDllStop();
    EXPECT_EQ(ResolvedOSEntryPointCount(), 0);
}

TEST(SysHelpers, CodesContextsAndControlChars)
{
    EXPECT_TRUE(IsLanguageExceptionCode(0x0EEDFADE));
    EXPECT_TRUE(IsLanguageExceptionCode(0x0EEDFAE5));
    EXPECT_FALSE(IsLanguageExceptionCode(0x0EEDFAE6));
    EXPECT_FALSE(IsLanguageExceptionCode(0x0EEDFADD));

    TThreadContext32 c;
    EXPECT_TRUE(IsContextEmpty(c));
    c.Ecx = 1;
    EXPECT_FALSE(IsContextEmpty(c));

    EXPECT_EQ(CollapseControlChars(u"a\r\n\tb\x01" u"c\r"), u"a b c ");
    EXPECT_EQ(CollapseControlChars(u"plain"), u"plain");
}

// --- class tables ----------------------------------------------------------------

namespace {

constexpr NativeUInt kSysDLLsBase = 0x400000;

// A 32-bit image holding hand-made class tables of the three generations.
class ClassImage {
public:
    ClassImage() : view_(kSysDLLsBase, 0x10000, 32) { view_.SetRange(kSysDLLsBase, 0x10000, PAGE_READONLY); }
    TImageCodeView& View() { return view_; }

    // Writes a class at cls with the layout's slots; parent 0 = none.
    NativeUInt AddClass(NativeUInt cls, Integer layout, const std::string& name, Cardinal size, NativeUInt parent)
    {
        struct Slots {
            NativeUInt name, size, parent;
        } s = layout == 17 ? Slots{56, 52, 48} : layout == 11 ? Slots{44, 40, 36} : Slots{28, 24, 20};
        NativeUInt nameAt = next_;
        Byte len = static_cast<Byte>(name.size());
        Put(nameAt, &len, 1);
        Put(nameAt + 1, name.data(), name.size());
        next_ += 0x40;
        NativeUInt cell = 0;
        if (parent) {
            cell = next_;
            Put32(cell, static_cast<Cardinal>(parent));
            next_ += 0x10;
        }
        Put32(cls - s.name, static_cast<Cardinal>(nameAt));
        Put32(cls - s.size, size);
        Put32(cls - s.parent, static_cast<Cardinal>(cell));
        return cls;
    }
    NativeUInt AddObject(NativeUInt cls)
    {
        NativeUInt obj = next_;
        Put32(obj, static_cast<Cardinal>(cls));
        next_ += 0x10;
        return obj;
    }
    void Put32(NativeUInt at, Cardinal v) { Put(at, &v, 4); }
    void Put(NativeUInt at, const void* p, std::size_t n) { std::memcpy(view_.Data() + (at - kSysDLLsBase), p, n); }

private:
    TImageCodeView view_;
    NativeUInt next_ = kSysDLLsBase + 0x8000; // names, parent cells and objects
};

} // namespace

TEST(ClassInspection, DetectsTheThreeGenerations)
{
    ClassImage img;
    NativeUInt newest = img.AddClass(kSysDLLsBase + 0x1000, 17, "TObject", 8, 0);
    NativeUInt middle = img.AddClass(kSysDLLsBase + 0x2000, 11, "TObject", 8, 0);
    NativeUInt oldest = img.AddClass(kSysDLLsBase + 0x3000, 2, "TObject", 4 + 4, 0);
    NativeUInt nothing = kSysDLLsBase + 0x4000;
    EXPECT_EQ(DetectVMTVersion(newest, img.View()), 17);
    EXPECT_EQ(DetectVMTVersion(middle, img.View()), 11);
    EXPECT_EQ(DetectVMTVersion(oldest, img.View()), 2);
    EXPECT_EQ(DetectVMTVersion(nothing, img.View()), 0);
    EXPECT_EQ(DetectVMTVersion(kSysDLLsBase + 0x10, img.View()), 0); // table would start before the image
    EXPECT_EQ(GetVMTClassName(middle, img.View()), u"TObject");
    EXPECT_EQ(GetVMTInstanceSize(oldest, img.View()), 8);
    EXPECT_TRUE(IsValidVMT(newest, img.View()));
    EXPECT_TRUE(IsValidVMT(oldest, img.View()));
    EXPECT_EQ(GetVMTClassName(nothing, img.View()), u"");

    // High bytes belong to newer generations only.
    NativeUInt utf8 = img.AddClass(kSysDLLsBase + 0x5000, 17, "T\xC3\xA9l\xC3\xA9", 8, 0);
    EXPECT_EQ(GetVMTClassName(utf8, img.View()), u"T\u00E9l\u00E9");
    NativeUInt oldUtf8 = img.AddClass(kSysDLLsBase + 0x6000, 2, "T\xC3\xA9", 8, 0);
    EXPECT_EQ(DetectVMTVersion(oldUtf8, img.View()), 0);
}

TEST(ClassInspection, ObjectsAndParentChains)
{
    ClassImage img;
    NativeUInt tobject = img.AddClass(kSysDLLsBase + 0x1000, 17, "TObject", 8, 0);
    NativeUInt exception = img.AddClass(kSysDLLsBase + 0x1400, 17, "Exception", 24, tobject);
    NativeUInt external = img.AddClass(kSysDLLsBase + 0x1800, 17, "EExternal", 40, exception);
    NativeUInt access = img.AddClass(kSysDLLsBase + 0x1C00, 17, "EAccessViolation", 40, external);
    NativeUInt orphan = img.AddClass(kSysDLLsBase + 0x2000, 17, "EOrphan", 24, 0);
    NativeUInt blank = img.AddClass(kSysDLLsBase + 0x2400, 17, "Bad Name", 24, tobject);
    NativeUInt tiny = img.AddClass(kSysDLLsBase + 0x2800, 17, "TTiny", 2, tobject);

    NativeUInt obj = img.AddObject(access);
    EXPECT_TRUE(IsValidObject(obj, img.View()));
    EXPECT_EQ(GetClassTypeSafe(obj, img.View()), access);
    Integer layout = 0;
    EXPECT_EQ(GetObjectClassName(obj, layout, img.View()), u"EAccessViolation");
    EXPECT_EQ(layout, 17);
    EXPECT_EQ(GetVMTParent(access, img.View()), external);
    EXPECT_EQ(GetVMTParentByLayout(access, 17, img.View()), external);
    EXPECT_TRUE(InheritsFromClassName(access, u"Exception", img.View()));
    EXPECT_FALSE(InheritsFromClassName(access, u"exception", img.View()));
    EXPECT_TRUE(InheritsFromClassNameEx(access, u"TObject", 0, img.View()));
    EXPECT_TRUE(InheritsFromEExternal(access, 17, img.View()));
    EXPECT_FALSE(InheritsFromEExternalException(access, 17, img.View()));

    // Invalid: a blank in the name, a chain that never reaches TObject, an
    // instance size too small for the class pointer, unreadable objects.
    EXPECT_FALSE(IsValidObject(img.AddObject(blank), img.View()));
    EXPECT_FALSE(IsValidVMT(orphan, img.View()));
    EXPECT_FALSE(IsValidVMT(tiny, img.View()));
    EXPECT_FALSE(IsValidObject(0, img.View()));
    EXPECT_FALSE(IsValidObjectSafe(kSysDLLsBase + 0x20000, img.View()));
    EXPECT_EQ(GetClassTypeSafe(img.AddObject(orphan), img.View()), 0u);

    // A cycle in damaged tables ends.
    NativeUInt loopA = img.AddClass(kSysDLLsBase + 0x3000, 17, "TLoopA", 8, kSysDLLsBase + 0x3400);
    img.AddClass(kSysDLLsBase + 0x3400, 17, "TLoopB", 8, loopA);
    EXPECT_FALSE(IsValidVMTSafe(loopA, img.View()));
    EXPECT_FALSE(InheritsFromEExternal(loopA, 17, img.View()));
}

namespace {

int g_sysDLLsReports = 0;
Integer g_reportedLayout = 0;
Integer CachedEleven(NativeUInt) { return 11; }
Integer NothingCached(NativeUInt) { return 0; }
void CountReport(NativeUInt, Integer layout)
{
    ++g_sysDLLsReports;
    g_reportedLayout = layout;
}

} // namespace

TEST(ClassInspection, ModuleLayoutCacheHooks)
{
    ClassImage img;
    NativeUInt cls = img.AddClass(kSysDLLsBase + 0x1000, 17, "TObject", 8, 0);
    g_sysDLLsReports = 0;
    SetVMTLayoutHooks(NothingCached, CountReport);
    EXPECT_EQ(DetectVMTVersion(cls, img.View()), 17);
    EXPECT_EQ(g_sysDLLsReports, 1);
    EXPECT_EQ(g_reportedLayout, 17);
    SetVMTLayoutHooks(CachedEleven, CountReport);
    EXPECT_EQ(DetectVMTVersion(cls, img.View()), 11); // the cache answers
    EXPECT_EQ(g_sysDLLsReports, 1);
    SetVMTLayoutHooks(nullptr, nullptr);
}

// In this process the probes read the bytes below a class at once where
// they can. A class whose oldest-layout table is readable while the newer
// layouts' tables would reach into a page without access is still found.
TEST(ClassInspection, TablesOfThisProcessBesideAnUnreadablePage)
{
    const NativeUInt page = GetPageSize();
    void* block = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    const NativeUInt second = reinterpret_cast<NativeUInt>(block) + page;
    const auto put = [](NativeUInt at, const void* bytes, std::size_t n) {
        std::memcpy(reinterpret_cast<void*>(at), bytes, n);
    };
    const NativeUInt name = second + 0x400;
    put(name, "\x07TObject", 8);
    const NativeUInt oldest = second + 48, newest = second + 0x800, nothing = second + 0xC00;
    put(oldest - 28, &name, sizeof name);
    put(newest - 56, &name, sizeof name); // its zero word is zero already
    ASSERT_EQ(::mprotect(block, page, PROT_NONE), 0);
    EXPECT_EQ(DetectVMTVersion(oldest, ProcessCodeView()), 2);
    EXPECT_EQ(DetectVMTVersion(newest, ProcessCodeView()), 17);
    EXPECT_EQ(DetectVMTVersion(nothing, ProcessCodeView()), 0);
    ::munmap(block, 2 * page);
}
