// Tests of the resource-leak tracker: its item list, the 32-bit stub, and
// live tracking of this program's calls into libkvx_win32shim.so (redirected
// through the program's import slots) down to the leak report.
#include "pallixlog/EResLeaks.h"

#include "LoggerTestSupport.h"
#include "pallixlog/EHook.h"
#include "pallixlog/EMemLeaks.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/MemoryManager.h"
#include "windows/ProcessServices.h"
#include "windows/Win32Shim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <thread>
#include <vector>

extern "C" void* ResLeaksPeerHeapAlloc(void* heap, DWORD flags, std::size_t size);

using namespace resleaks;

namespace {

// --- the item list ------------------------------------------------------------------------

TEST(APIList, KeepsHandlesInUnsignedOrderAndTheFirstItemOfAHandle)
{
    // Handles more than 2 GiB apart, and with the top bit set: a signed
    // 32-bit difference orders none of these pairs reliably.
    const NativeUInt handles[] = {0x80000000u, 0x10, NativeUInt(0xFFFFFFFF00000000ull), 0x7FFFFFFF,
                                  NativeUInt(0x100000000ull), 0xFFFFFFFFu};
    TAPIList list;
    const NativeUInt params[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    for (NativeUInt h : handles) list.Add(h, 1, 2, 3, params, 0);
    ASSERT_EQ(list.GetCount(), 6);
    std::vector<NativeUInt> sorted(std::begin(handles), std::end(handles));
    std::sort(sorted.begin(), sorted.end());
    for (Integer i = 0; i < list.GetCount(); ++i) {
        EXPECT_EQ(list.GetItem(i).Handle, sorted[std::size_t(i)]);
        Integer found = -1;
        EXPECT_TRUE(list.Find(sorted[std::size_t(i)], found));
        EXPECT_EQ(found, i);
        EXPECT_EQ(list.IndexOf(sorted[std::size_t(i)]), i);
    }
    Integer at = -1;
    EXPECT_FALSE(list.Find(0x11, at));
    EXPECT_EQ(at, 1);
    EXPECT_EQ(list.IndexOf(0x11), -1);

    // The same handle again: nothing added, the first item stays.
    EXPECT_EQ(list.Add(0x10, 9, 9, 20, params, 0), 0);
    EXPECT_EQ(list.GetCount(), 6);
    EXPECT_EQ(list.GetItem(0).ApiIndex, 1);
    EXPECT_EQ(list.GetItem(0).ParamsCount, 3);

    // At most 16 arguments are kept whatever the count says.
    list.Add(0x20, 1, 1, 20, params, 0);
    ASSERT_EQ(list.GetItem(1).Handle, 0x20u);
    EXPECT_EQ(list.GetItem(1).ParamsCount, 20);
    EXPECT_EQ(list.GetItem(1).Params[15], 16u);

    list.Delete(0);
    EXPECT_EQ(list.GetItem(0).Handle, 0x20u);
    EXPECT_EQ(list.GetCount(), 6);
}

TEST(APIList, GrowsBy32ThenByCountPlus64)
{
    TAPIList list;
    list.Add(1, 0, 0, 0, nullptr, 0);
    EXPECT_EQ(list.GetCapacity(), 32);
    for (NativeUInt h = 2; h <= 33; ++h) list.Add(h, 0, 0, 0, nullptr, 0);
    EXPECT_EQ(list.GetCapacity(), 32 + 64);
    list.Clear();
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.GetCapacity(), 0);
}

TEST(APIList, IndexesAndFieldsOutOfRangeAreRangeErrors)
{
    struct TCase {
        const char* Name;
        void (*Run)(TAPIList&);
    };
    const TCase cases[] = {
        {"item -1", [](TAPIList& l) { l.Item(-1); }},
        {"item count", [](TAPIList& l) { l.Item(l.GetCount()); }},
        {"delete count", [](TAPIList& l) { l.Delete(l.GetCount()); }},
        {"api index 65536", [](TAPIList& l) { l.Add(7, 65536, 0, 0, nullptr, 0); }},
        {"type index 256", [](TAPIList& l) { l.Add(7, 0, 256, 0, nullptr, 0); }},
        {"params 256", [](TAPIList& l) { l.Add(7, 0, 0, 256, nullptr, 0); }},
    };
    logtest::TerminateCatcher catcher;
    for (const TCase& c : cases) {
        TAPIList list;
        list.Add(5, 0, 0, 0, nullptr, 0);
        Cardinal code = 0;
        try {
            c.Run(list);
        } catch (const logtest::TTerminated& t) {
            code = t.Code;
        }
        EXPECT_EQ(code, 201u) << c.Name;
    }
}

// --- the 32-bit stub ----------------------------------------------------------------------

TEST(ResStub, TemplateMeasuresToItsReturnAndPatchesEveryMarker)
{
    EXPECT_EQ(MeasureResStubTemplate(), 73u);

    constexpr NativeUInt base = 0x401000;
    TImageCodeView view(base, 0x4000, 32);
    view.SetRange(base, 0x4000, PAGE_EXECUTE_READWRITE);
    // HeapAlloc-like: category 3, type 2, API 5, the result is the handle.
    BuildResStub(view, base, {3, 2, 5, -1, 0, 1, true, 3}, 0x402000, 0x403000);
    const Byte acquiring[73] = {
        0x55, 0x8B, 0xEC,                         // push ebp; mov ebp, esp
        0xBA, 0x10, 0x00, 0x00, 0x00,             // mov edx, 3 * 4 + 4
        0xB9, 0x03, 0x00, 0x00, 0x00,             // mov ecx, 3
        0xFF, 0x34, 0x14, 0x49, 0x75, 0xFA,       // push [esp+edx]; dec ecx; jnz
        0xE8, 0xE8, 0x0F, 0x00, 0x00,             // call 0x402000
        0x3D, 0x00, 0x00, 0x00, 0x00, 0x74, 0x26, // cmp eax, 0; je to pop ebp
        0x50,                                     // push eax
        0xBA, 0x03, 0x00, 0x00, 0x00,             // mov edx, category
        0xB9, 0x02, 0x00, 0x00, 0x00,             // mov ecx, type
        0x68, 0x05, 0x00, 0x00, 0x00, 0x55,       // push API; push ebp
        0x68, 0x03, 0x00, 0x00, 0x00,             // push ParamsCount
        0x68, 0xFF, 0xFF, 0xFF, 0xFF,             // push HandleIndex -1
        0x68, 0xFF, 0xFF, 0xFF, 0xFF,             // push -1: acquires
        0xE8, 0xBC, 0x1F, 0x00, 0x00,             // call 0x403000
        0x58, 0x5D, 0xC2, 0x0C, 0x00,             // pop eax; pop ebp; ret 12
    };
    EXPECT_EQ(std::memcmp(view.Data(), acquiring, 73), 0);

    // A releasing row whose failure is any result but 0x1234: jne, the
    // handle at index 2, 0 for a release, ret 16.
    BuildResStub(view, base + 0x100, {1, 0, 7, 2, 0x1234, 2, false, 4}, 0x402000, 0x403000);
    const Byte* r = view.Data() + 0x100;
    EXPECT_EQ(r[4], 0x14);
    EXPECT_EQ(r[25], 0x34);
    EXPECT_EQ(r[26], 0x12);
    EXPECT_EQ(r[29], 0x75);
    EXPECT_EQ(r[54], 0x02);
    const Byte releasing[] = {0x68, 0x00, 0x00, 0x00, 0x00, 0xE8};
    EXPECT_EQ(std::memcmp(r + 58, releasing, sizeof releasing), 0);
    const Byte ret[] = {0xC2, 0x10, 0x00};
    EXPECT_EQ(std::memcmp(r + 70, ret, sizeof ret), 0);
}

// --- stored options -------------------------------------------------------------------------

TEST(ResLeaksStoredOptions, OnlyTheCurrentBlockFormatGivesTheRecord)
{
    std::vector<Byte> current(64, 0);
    const Cardinal signature = 0x700FAB10;
    const Word version = 7000;
    std::memcpy(current.data(), &signature, 4);
    std::memcpy(current.data() + 4, &version, 2);
    for (int i = 0; i < 16; ++i) current[46 + std::size_t(i)] = Byte(0xA0 + i);
    current[62] = 1;

    std::vector<Byte> older(16, 0);
    const Cardinal oldSignature = 0x100FAB10;
    const Word oldVersion = 6000;
    std::memcpy(older.data(), &oldSignature, 4);
    std::memcpy(older.data() + 4, &oldVersion, 2);
    older[14] = 1; // the memory filter's switch of that format

    TPallixLeaksOptions options{};
    bool useMain = false;
    ASSERT_TRUE(DecodeStoredResLeakOptions(current.data(), current.size(), options, useMain));
    EXPECT_EQ(options.Bytes[0], 0xA0);
    EXPECT_EQ(options.Bytes[15], 0xAF);
    EXPECT_TRUE(useMain);
    EXPECT_FALSE(DecodeStoredResLeakOptions(current.data(), 62, options, useMain));
    EXPECT_FALSE(DecodeStoredResLeakOptions(older.data(), older.size(), options, useMain));
    EXPECT_EQ(options.Bytes[0], 0);
    EXPECT_FALSE(useMain);
    // This program carries no logger data: nothing is wanted.
    EXPECT_FALSE(ReadStoredResLeakOptions());
}

// --- live tracking --------------------------------------------------------------------------

struct TResReported {
    String Description;
    String TypeName;
    String Category;
    String Api;
};

std::vector<TResReported> g_resReported;
// Whether a report hook saw loResCatchLeaks set (the report clears it for
// its duration; the hooks may ask the tracker).
bool g_resCatchSeenInHook = false;
int g_resBegins = 0;
int g_resEnds = 0;

void ResOnBegin() { ++g_resBegins; }
void ResOnEnd() { ++g_resEnds; }
void ResOnLeak(const String& description, const String& typeName, const String& category, const String& api,
               const NativeUInt*)
{
    g_resReported.push_back({description, typeName, category, api});
    g_resCatchSeenInHook |= (GetResLeaksOptions().Bytes[1] & resopt::loResCatchLeaks) != 0;
}

TPallixLeaksOptions ResOptions(Byte byte1, Byte byte2 = 0)
{
    TPallixLeaksOptions o{};
    o.Bytes[1] = byte1;
    o.Bytes[2] = byte2;
    return o;
}

String ResHex(const void* p)
{
    char text[24];
    std::snprintf(text, sizeof text, "$%08llX", static_cast<unsigned long long>(reinterpret_cast<NativeUInt>(p)));
    return UTF8ToString(text);
}

// The code-hook lists for a test that needs them, stopped after it when it
// started them: the stop takes the tracker's import hooks out again, which a
// test of the hook lists counts on.
class HookListsStarted {
public:
    HookListsStarted()
    {
        if (started_) EHookStart();
    }
    ~HookListsStarted()
    {
        if (started_) EHookStop();
    }
    HookListsStarted(const HookListsStarted&) = delete;
    HookListsStarted& operator=(const HookListsStarted&) = delete;

private:
    const bool started_ = HookedDLLProcedures() == nullptr;
};

class ResLeaks : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_resReported.clear();
        g_resBegins = g_resEnds = 0;
        SetResLeaksBeginHook(ResOnBegin);
        SetResLeakHook(ResOnLeak);
        SetResLeaksEndHook(ResOnEnd);
        resleaks::ActivateMemoryLeakCheck(ResOptions(resopt::loResCatchLeaks));
        ASSERT_TRUE(IsResourceTrackingActive());
    }
    void TearDown() override
    {
        resleaks::ActivateMemoryLeakCheck(ResOptions(0));
        SetResLeaksBeginHook(nullptr);
        SetResLeakHook(nullptr);
        SetResLeaksEndHook(nullptr);
    }
    // The descriptions of the report, in its order.
    static std::vector<String> Report()
    {
        g_resReported.clear();
        ReportResourceLeaks();
        std::vector<String> out;
        for (const TResReported& r : g_resReported) out.push_back(r.Description);
        return out;
    }

    // The report marks the logger as shutting down, as it does at the end of
    // a program; the tests' reports run in its middle.
    logtest::PhaseFlagsKept FPhases;
    HookListsStarted FHooks;
};

TEST_F(ResLeaks, UnfreedBlocksAreReportedWithTheirArgumentsAndNothingElse)
{
    win32shim::HANDLE heap = win32shim::HeapCreate(0, 0, 0);
    win32shim::HANDLE small = win32shim::HeapCreate(0, 0, 64);
    ASSERT_NE(heap, nullptr);
    void* kept = win32shim::HeapAlloc(heap, 0x80000000u, 0x10);
    void* freed = win32shim::HeapAlloc(heap, 0, 0x20);
    ASSERT_TRUE(kept && freed);
    EXPECT_TRUE(win32shim::HeapFree(heap, 0, freed));
    // Failed calls (0) record nothing, and remove nothing.
    EXPECT_EQ(win32shim::HeapAlloc(small, 0, 1000), nullptr);
    EXPECT_EQ(win32shim::HeapAlloc(nullptr, 0, 8), nullptr);
    EXPECT_FALSE(win32shim::HeapFree(small, 0, kept));
    EXPECT_FALSE(win32shim::HeapDestroy(freed));
    EXPECT_TRUE(win32shim::HeapDestroy(small));

    const std::vector<String> expected = {
        u"Heaps - API: HeapCreate($00000000, $00000000, $00000000)",
        u"HeapMem - API: HeapAlloc(" + ResHex(heap) + u", $80000000, $00000010)",
    };
    g_resCatchSeenInHook = false;
    EXPECT_EQ(Report(), expected);
    EXPECT_FALSE(g_resCatchSeenInHook);
    EXPECT_TRUE(GetResLeaksOptions().Bytes[1] & resopt::loResCatchLeaks);
    ASSERT_EQ(g_resReported.size(), 2u);
    EXPECT_EQ(g_resReported[1].Category, u"HeapMem");
    EXPECT_EQ(g_resReported[1].TypeName, u"HeapMem");
    EXPECT_EQ(g_resReported[1].Api, u"HeapAlloc");
    EXPECT_EQ(g_resBegins, 1);
    EXPECT_EQ(g_resEnds, 1);
}

TEST_F(ResLeaks, AReallocationReleasesTheOldBlockAndAcquiresTheNewOne)
{
    win32shim::HANDLE heap = win32shim::HeapCreate(0, 0, 0);
    void* moving = win32shim::HeapAlloc(heap, 0, 16);
    void* staying = win32shim::HeapAlloc(heap, 0, 64);
    void* freed = win32shim::HeapAlloc(heap, 0, 16);
    void* moved = win32shim::HeapReAlloc(heap, 0, moving, 0x3000);
    ASSERT_NE(moved, nullptr);
    ASSERT_NE(moved, moving); // grew past its page
    ASSERT_EQ(win32shim::HeapReAlloc(heap, 0, staying, 8), staying);
    void* freedMoved = win32shim::HeapReAlloc(heap, 0, freed, 0x3000);
    EXPECT_TRUE(win32shim::HeapFree(heap, 0, freedMoved));
    // A failed reallocation changes nothing.
    EXPECT_EQ(win32shim::HeapReAlloc(heap, 0, freed, 8), nullptr);

    std::vector<String> report = Report();
    std::vector<String> expected = {
        u"Heaps - API: HeapCreate($00000000, $00000000, $00000000)",
        u"HeapMem - API: HeapReAlloc(" + ResHex(heap) + u", $00000000, " + ResHex(staying) + u", $00000008)",
        u"HeapMem - API: HeapReAlloc(" + ResHex(heap) + u", $00000000, " + ResHex(moving) + u", $00003000)",
    };
    // Items come in handle order.
    if (reinterpret_cast<NativeUInt>(moved) < reinterpret_cast<NativeUInt>(staying))
        std::swap(expected[1], expected[2]);
    EXPECT_EQ(report, expected);
}

TEST_F(ResLeaks, DestroyingAHeapDropsItsBlocksAndLockOnlyHeldOnce)
{
    win32shim::HANDLE gone = win32shim::HeapCreate(0, 0, 0);
    win32shim::HANDLE heap = win32shim::HeapCreate(0, 0, 0);
    win32shim::HeapAlloc(gone, 0, 16);
    win32shim::HeapAlloc(gone, 0, 32);
    void* kept = win32shim::HeapAlloc(heap, 0, 48);
    ASSERT_TRUE(win32shim::HeapDestroy(gone));
    // Locking twice gives the same handle: one item.
    ASSERT_TRUE(win32shim::HeapLock(heap));
    ASSERT_TRUE(win32shim::HeapLock(heap));

    const std::vector<String> expected = {
        u"Heaps - API: HeapCreate($00000000, $00000000, $00000000)",
        u"HeapMem - API: HeapAlloc(" + ResHex(heap) + u", $00000000, $00000030)",
        u"HeapMemLock - API: HeapLock(" + ResHex(heap) + u")",
    };
    EXPECT_EQ(Report(), expected);
    (void)kept;
}

TEST_F(ResLeaks, DeviceContextsKeepTheirAAndWNames)
{
    const char* display = "DISPLAY";
    const char16_t* wideDisplay = u"DISPLAY";
    const char16_t* printer = u"PRN";
    win32shim::HDC screen = win32shim::GetDC(nullptr);
    win32shim::HDC memory = win32shim::CreateCompatibleDC(screen);
    win32shim::HDC a = win32shim::CreateDCA(display, nullptr, nullptr, nullptr);
    win32shim::HDC w = win32shim::CreateDCW(wideDisplay, nullptr, nullptr, nullptr);
    win32shim::HDC ia = win32shim::CreateICA(display, nullptr, nullptr, nullptr);
    win32shim::HDC iw = win32shim::CreateICW(nullptr, printer, nullptr, nullptr);
    win32shim::HDC window = win32shim::GetDC(reinterpret_cast<HWND>(0x10));
    ASSERT_TRUE(screen && memory && a && w && ia && iw && window);
    EXPECT_EQ(win32shim::CreateDCA(nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(win32shim::DeleteDC(memory));
    EXPECT_TRUE(win32shim::DeleteDC(ia));
    EXPECT_FALSE(win32shim::DeleteDC(screen)); // a window's context is released, not deleted
    EXPECT_EQ(win32shim::ReleaseDC(reinterpret_cast<HWND>(0x20), window), 0);
    EXPECT_EQ(win32shim::ReleaseDC(reinterpret_cast<HWND>(0x10), window), 1);

    // Contexts are handed out in rising order, so the report follows the
    // order of creation.
    const String none = u"$00000000";
    const std::vector<String> expected = {
        u"Device Contexts - API: GetDC(" + none + u")",
        u"Device Contexts - API: CreateDCA(" + ResHex(display) + u", " + none + u", " + none + u", " + none + u")",
        u"Device Contexts - API: CreateDCW(" + ResHex(wideDisplay) + u", " + none + u", " + none + u", " + none + u")",
        u"Device Contexts - API: CreateICW(" + none + u", " + ResHex(printer) + u", " + none + u", " + none + u")",
    };
    EXPECT_EQ(Report(), expected);
}

TEST_F(ResLeaks, CallsFromAnotherLibraryOrThroughALookedUpAddressAreNotRecorded)
{
    win32shim::HANDLE heap = win32shim::HeapCreate(0, 0, 0);
    ASSERT_NE(ResLeaksPeerHeapAlloc(heap, 0, 16), nullptr);
    using THeapAlloc = void* (*)(void*, DWORD, std::size_t);
    auto looked = reinterpret_cast<THeapAlloc>(::dlsym(RTLD_DEFAULT, "HeapAlloc"));
    ASSERT_NE(looked, nullptr);
    ASSERT_NE(looked(heap, 0, 16), nullptr);

    const std::vector<String> expected = {u"Heaps - API: HeapCreate($00000000, $00000000, $00000000)"};
    EXPECT_EQ(Report(), expected);
}

TEST_F(ResLeaks, NoItemCallsNoBoundaryHookAndSwitchingOffThenOnRecordsAgain)
{
    win32shim::HANDLE heap = win32shim::HeapCreate(0, 0, 0);
    EXPECT_TRUE(win32shim::HeapDestroy(heap));
    EXPECT_TRUE(Report().empty());
    EXPECT_EQ(g_resBegins, 0);
    EXPECT_EQ(g_resEnds, 0);

    resleaks::ActivateMemoryLeakCheck(ResOptions(0));
    EXPECT_FALSE(IsResourceTrackingActive());
    win32shim::HANDLE unseen = win32shim::HeapCreate(0, 0, 0);
    resleaks::ActivateMemoryLeakCheck(ResOptions(resopt::loResCatchLeaks));
    ASSERT_TRUE(IsResourceTrackingActive());
    void* block = win32shim::HeapAlloc(unseen, 0, 4);
    ASSERT_NE(block, nullptr);

    const std::vector<String> expected = {u"HeapMem - API: HeapAlloc(" + ResHex(unseen) + u", $00000000, $00000004)"};
    EXPECT_EQ(Report(), expected);
    EXPECT_EQ(g_resBegins, 1);
    EXPECT_EQ(g_resEnds, 1);
}

// A memory manager that has nothing to give.
void* ResNoMem(NativeInt) { return nullptr; }
void* ResNoRealloc(void*, NativeInt) { return nullptr; }

TEST_F(ResLeaks, AFailureInsideTheRecorderDropsTheRecordNotTheCall)
{
    win32shim::HANDLE heap = win32shim::HeapCreate(0, 0, 0);
    TMemoryManagerEx previous;
    GetMemoryManager(previous);
    TMemoryManagerEx empty = previous;
    empty.GetMem = ResNoMem;
    empty.AllocMem = ResNoMem;
    empty.ReallocMem = ResNoRealloc;
    SetMemoryManager(empty);
    void* block = win32shim::HeapAlloc(heap, 0, 16); // the block list cannot grow
    SetMemoryManager(previous);
    ASSERT_NE(block, nullptr);

    void* later = win32shim::HeapAlloc(heap, 0, 24);
    const std::vector<String> expected = {
        u"Heaps - API: HeapCreate($00000000, $00000000, $00000000)",
        u"HeapMem - API: HeapAlloc(" + ResHex(heap) + u", $00000000, $00000018)",
    };
    EXPECT_EQ(Report(), expected);
    (void)later;
}

void ResThrowingLeakHook(const String&, const String&, const String&, const String&, const NativeUInt*) { throw 1; }

TEST_F(ResLeaks, AFailingReportHookEndsTheReportWithItsSection)
{
    ResetMessageBoxes();
    win32shim::HeapCreate(0, 0, 0);
    SetResLeakHook(ResThrowingLeakHook);
    ReportResourceLeaks();
    const std::vector<TMessageBoxCall> boxes = RecordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, u"Error in EResLeaks \"EnumItems\" section.");
    EXPECT_EQ(boxes[0].Caption, u"Error in EResLeaks");
    EXPECT_EQ(boxes[0].Flags, 0x242010u);
}

TEST_F(ResLeaks, CommandLineSwitchesDecideWhenOverrideIsAllowed)
{
    struct TCase {
        std::vector<String> Params;
        Byte Byte1;
        Byte Byte2;
        bool Active;
    };
    const Byte catchLeaks = resopt::loResCatchLeaks;
    const Byte allow = resopt::loResAllowManualOverride;
    const TCase cases[] = {
        {{u"-px_enableresourceleaks"}, 0, allow, true},
        {{u"/PX_DisableResourceLeaks"}, catchLeaks, allow, false},
        {{u"/PX_DisableResourceLeaks", u"-PX_ENABLERESOURCELEAKS"}, 0, allow, true},
        {{u"-PX_EnableResourceLeaks", u"/px_disableresourceleaks"}, catchLeaks, allow, true},
        {{u"-px_enableresourceleaks"}, 0, 0, false},
        {{u"PX_EnableResourceLeaks", u"-PX_EnableResourceLeaksX"}, 0, allow, false},
        {{}, catchLeaks, allow, true},
        // Only under a debugger, and none is attached to the tests.
        {{}, Byte(catchLeaks | resopt::loResOnlyUnderDebugger), 0, false},
    };
    for (const TCase& c : cases) {
        SetProcessParams(&c.Params);
        resleaks::ActivateMemoryLeakCheck(ResOptions(c.Byte1, c.Byte2));
        const bool written = (GetResLeaksOptions().Bytes[1] & resopt::loResCatchLeaks) != 0;
        EXPECT_EQ(IsResourceTrackingActive(), c.Active) << StringToUTF8(c.Params.empty() ? u"" : c.Params[0]);
        EXPECT_EQ(written, c.Active);
    }
    SetProcessParams(nullptr);
}

TEST_F(ResLeaks, TheRecorderTakesTheHandleFromTheResultOrTheNamedArgument)
{
    // Indexes as the table of tracked routines makes them: category and
    // type "HeapMem" 1, API names "HeapAlloc" 2 and "HeapFree" 4.
    const NativeUInt acquired[] = {7, 8, 9};
    const NativeUInt other[] = {7, 8, 10};
    RecordResourceCall(0x1234, 1, 1, true, -1, 3, acquired, 0, 2);
    RecordResourceCall(0x5678, 1, 1, true, -1, 3, other, 0, 2);
    const NativeUInt released[] = {7, 0, 0x5678};
    RecordResourceCall(1, 1, 1, false, 2, 3, released, 0, 4);

    const std::vector<String> expected = {u"HeapMem - API: HeapAlloc($00000007, $00000008, $00000009)"};
    EXPECT_EQ(Report(), expected);
}

TEST_F(ResLeaks, RowsThatCannotBeHookedAreSkipped)
{
    struct TCase {
        const char16_t* Module;
        const char16_t* Routine;
        Cardinal Error;
    };
    const TCase cases[] = {
        {u"Missing.dll", u"HeapAlloc", 10},  // library not loaded
        {u"Kernel32.dll", u"HeapCompactW", 10}, // not exported, no other form tried
    };
    for (const TCase& c : cases) {
        SetLastError(0);
        EXPECT_EQ(HookWin32API(c.Module, c.Routine, u"HeapMem", -1, 0, 1, true, 3, u"HeapMem"), 0u)
            << StringToUTF8(c.Routine);
        EXPECT_EQ(GetLastError(), c.Error) << StringToUTF8(c.Routine);
    }
    // The others still record.
    win32shim::HeapCreate(0, 0, 0);
    EXPECT_EQ(Report().size(), 1u);
}

TEST_F(ResLeaks, StopReportsWhatIsStillListedAndReleasesTheLists)
{
    win32shim::HANDLE heap = win32shim::HeapCreate(0, 0, 0);
    win32shim::HeapAlloc(heap, 0, 8);
    EResLeaksStop();
    EXPECT_EQ(g_resReported.size(), 2u);
    EXPECT_FALSE(IsResourceTrackingActive());
    win32shim::HeapAlloc(heap, 0, 8);
    g_resReported.clear();
    ReportResourceLeaks();
    EXPECT_TRUE(g_resReported.empty());
}

// --- many threads -------------------------------------------------------------------------

TEST(ResLeaksThreaded, EightThreadsOfAllocAndFreeLeaveConsistentLists)
{
    logtest::PhaseFlagsKept phases;
    HookListsStarted hooks;
    g_resReported.clear();
    SetResLeakHook(ResOnLeak);
    resleaks::ActivateMemoryLeakCheck(ResOptions(resopt::loResCatchLeaks));
    ASSERT_TRUE(IsResourceTrackingActive());
    win32shim::HANDLE heap = win32shim::HeapCreate(0, 0, 0);

    constexpr int kThreads = 8, kRounds = 200;
    std::vector<std::vector<void*>> kept(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                void* a = win32shim::HeapAlloc(heap, 0, 16);
                void* b = win32shim::HeapAlloc(heap, 0, 16);
                win32shim::HeapFree(heap, 0, a);
                if (i % 10 == 0)
                    kept[std::size_t(t)].push_back(b);
                else
                    win32shim::HeapFree(heap, 0, b);
            }
        });
    }
    for (std::thread& th : threads) th.join();

    ReportResourceLeaks();
    std::size_t blocks = 0;
    const String kept16 = u"HeapMem - API: HeapAlloc(" + ResHex(heap) + u", $00000000, $00000010)";
    for (const TResReported& r : g_resReported) blocks += r.Description == kept16 ? 1 : 0;
    EXPECT_EQ(blocks, std::size_t(kThreads * kRounds / 10));
    EXPECT_EQ(g_resReported.size(), blocks + 1);
    resleaks::ActivateMemoryLeakCheck(ResOptions(0));
    SetResLeakHook(nullptr);
}

TEST(ResLeaksThreaded, AHeapLockBelongsToTheThreadHoldingIt)
{
    win32shim::HANDLE heap = win32shim::HeapCreate(0, 0, 0);
    ASSERT_TRUE(win32shim::HeapLock(heap));
    ASSERT_TRUE(win32shim::HeapLock(heap));
    bool unlocked = true;
    Cardinal error = 0;
    std::thread other([&] {
        unlocked = win32shim::HeapUnlock(heap) != 0;
        error = GetLastError();
    });
    other.join();
    EXPECT_FALSE(unlocked);
    EXPECT_EQ(error, win32shim::SHIM_ERROR_NOT_OWNER);

    // Each lock needs its unlock; then the heap is free to others again.
    EXPECT_TRUE(win32shim::HeapUnlock(heap));
    EXPECT_TRUE(win32shim::HeapUnlock(heap));
    void* block = nullptr;
    std::thread after([&] { block = win32shim::HeapAlloc(heap, 0, 8); });
    after.join();
    EXPECT_NE(block, nullptr);
    EXPECT_FALSE(win32shim::HeapUnlock(heap));
    EXPECT_TRUE(win32shim::HeapDestroy(heap));
}

} // namespace
