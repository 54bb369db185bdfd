// The logger's top unit: the stack-list class chosen from the render
// methods, the internal-error report (text, log file, box, exit code), the
// memory-leak and resource-leak reports, the memory-misuse report's frames,
// the unit's start, activation and stop, the thread kinds and the protected
// thread names.
#include "pallixlog/ExceptionLog7.h"

#include "LoggerTestSupport.h"
#include "pallixlog/EAnsiFileNamesFix.h"
#include "pallixlog/EBase.h"
#include "pallixlog/ECallStack.h"
#include "pallixlog/EDebugExports.h"
#include "pallixlog/EDebugInfo.h"
#include "pallixlog/EDisAsm.h"
#include "pallixlog/EExceptionHook.h"
#include "pallixlog/EExceptionManager.h"
#include "pallixlog/EExceptionReaders.h"
#include "pallixlog/EHook.h"
#include "pallixlog/EMemLeaksInternal.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EResLeaks.h"
#include "pallixlog/EStackTracing.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EThreadsManager.h"
#include "rtl/Object.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"
#include "windows/Thread.h"
#include "windows/ThreadLayer.h"
#include "windows/Win32Shim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

using namespace logtest;

namespace {

// Names every address of the test program as a procedure of unit "Leaky",
// one procedure per address, so that no two frames read as the same call.
class TNamingSource : public TPXDebugInfoSource {
public:
    static constexpr bool ClassHeuristic = false;
    explicit TNamingSource(NativeUInt module) : TPXDebugInfoSource(module) {}
    bool Heuristic() override { return false; }
    bool InitializeSource() override { return true; }
    bool GetLocationInfo(NativeUInt address, TPXLocationInfo& info) override
    {
        info = TPXLocationInfo{};
        info.Address = address;
        info.UnitName = u"Leaky";
        info.ProcedureName = u"Alloc" + IntToHex(static_cast<Int64>(address), 1);
        info.DebugInfo = this;
        return true;
    }
};

[[gnu::noinline]] NativeUInt ReturnAddressA() { return reinterpret_cast<NativeUInt>(__builtin_return_address(0)); }
[[gnu::noinline]] NativeUInt ReturnAddressB() { return reinterpret_cast<NativeUInt>(__builtin_return_address(0)); }

std::vector<String> g_shown;
std::vector<std::vector<String>> g_shownFrames;
std::vector<std::vector<TPallixDebugInfo>> g_shownItems;

void RecordShown(TPallixExceptionInfo* info, bool, bool, TResponse& response)
{
    g_shown.push_back(info->GetExceptionClass() + u": " + info->GetExceptionMessage());
    std::vector<String> frames;
    if (info->HasCallStack())
        for (Integer i = 0; i < info->GetCallStack()->Count(); ++i)
            frames.push_back(info->GetCallStack()->GetItem(i)->Location.UnitName);
    g_shownFrames.push_back(frames);
    std::vector<TPallixDebugInfo> items;
    if (info->HasCallStack())
        for (Integer i = 0; i < info->GetCallStack()->Count(); ++i) items.push_back(*info->GetCallStack()->GetItem(i));
    g_shownItems.push_back(items);
    response.SendResult = 0;
}

TPallixModuleOptions* g_options = nullptr;

// The manager, a main module's options and a debug source that names
// every address, with the report step recording what reaches it.
class TopUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetLoggerInitialising();
        FreeDebugInfoList();
        RegisterDebugInfoSource(DebugInfoSourceClassOf<TNamingSource>());
        InstallStackWalkers();
        FillTracerRegistry();
        EExceptionReadersStart();
        FillDefaultTexts();
        g_options = CreateChecked<TPallixModuleOptions>(u"main");
        SetModuleOptionsFactory([](NativeUInt) { return g_options; });
        EExceptionManagerInit();
        GetExceptionManager()->SetMode(emD2009);
        SetShowExceptionDialogProc(RecordShown);
        SetIsLoggerActiveInThreadHook([](Cardinal) { return true; });
        SetLoggerEnabled(true);
        // The call-site probes answer whenever the machine lets them; only
        // a hang would outlast this.
        SetThreadCallSiteProbeWait(std::chrono::minutes(2));
        g_shown.clear();
        g_shownFrames.clear();
        g_shownItems.clear();
    }
    void TearDown() override
    {
        SetThreadCallSiteProbeWait(std::chrono::milliseconds(200));
        SetIsLoggerActiveInThreadHook(nullptr);
        SetShowExceptionDialogProc(nullptr);
        GetExceptionManager()->ClearThreadExceptions();
        EExceptionManagerDone();
        SetModuleOptionsFactory(nullptr);
        ResetMainModuleOptions();
        g_options->Destroy();
        delete g_options;
        g_options = nullptr;
        EExceptionReadersStop();
        UnRegisterDebugInfoSource(DebugInfoSourceClassOf<TNamingSource>());
        FreeDebugInfoList();
    }

private:
    PhaseFlagsKept FPhases;
    EnabledSwitchKept FEnabled;
};

} // namespace

TEST(TopUnitStackClass, RenderMethodsChooseTheClass)
{
    const TPallixStackListClass before = GetDefaultStackListClass();
    struct {
        Cardinal Methods;
        const Char* Class;
    } const cases[] = {{8, u"TPallixStackListV6"}, {32, u"TPallixStackListV7"}, {64, u"TPallixStackListV7"},
                       {16, u"TGenericStackList"}, {0, u"TGenericStackList"}};
    for (const auto& c : cases) {
        ApplyAllowedRenderMethods(c.Methods);
        EXPECT_EQ(String(DefaultCallStackClass()->Name), c.Class) << c.Methods;
        // Every list the logger builds now is of that class.
        TStackListPtr list(DefaultCallStackClass()->Create());
        EXPECT_EQ(list->ClassName(), c.Class) << c.Methods;
    }
    SetDefaultStackListClass(before);
}

TEST(TopUnitInternalError, ReportTextLogFileBoxAndExitCode)
{
    TInternalErrorFacts facts;
    facts.Section = u"ExceptProcHook";
    facts.Description = u"broken";
    facts.LogFileName = u"/tmp/x.log";
    const String text = FormatInternalErrorReport(facts);
    EXPECT_TRUE(StartsStr(u"Version       : 7.1.1.0\r\nDate          : ", text));
    EXPECT_NE(text.find(u"\r\nSection       : ExceptProcHook\r\nDescr         : broken\r\n\r\n"), String::npos);
    EXPECT_NE(text.find(u"\r\nLastException : \r\n"), String::npos);
    EXPECT_NE(text.find(u"\r\nActiveObj     : () \r\n"), String::npos);
    const String marker = String(u"Call Stack    : ") + CallStackCutMarker + u"\r\n";
    const std::size_t first = text.find(marker);
    ASSERT_NE(first, String::npos);
    EXPECT_NE(text.find(marker, first + 1), String::npos);
    EXPECT_TRUE(EndsStr(u"\r\n\r\nBug report file is located here:\r\n/tmp/x.log\r\n", text));

    // The whole report: an old log is replaced, the box is shown, and the
    // process ends with 0x8007001F.
    const std::string logName = StringToUTF8(InternalErrorLogFileName());
    std::ofstream(logName) << "old report";
    ResetMessageBoxes();
    DebugCapture capture;
    Cardinal code = 0;
    {
        TerminateCatcher catcher;
        try {
            InternalErrorReport(u"GetStackInfoStringHook", u"lost", 0, nullptr, nullptr, nullptr, nullptr);
        } catch (const TTerminated& t) {
            code = t.Code;
        }
    }
    EXPECT_EQ(code, 0x8007001Fu);
    std::stringstream log;
    log << std::ifstream(logName).rdbuf();
    std::remove(logName.c_str());
    EXPECT_EQ(log.str().find("old report"), std::string::npos);
    EXPECT_EQ(log.str().rfind("Version       : 7.1.1.0\r\n", 0), 0u);
    EXPECT_NE(log.str().find("Section       : GetStackInfoStringHook\r\n"), std::string::npos);
    // In the file the markers give way to the stacks.
    EXPECT_EQ(log.str().find(StringToUTF8(CallStackCutMarker)), std::string::npos);
    const auto boxes = RecordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Caption, u"PallixLog 7.1.1.0 crash report");
    EXPECT_EQ(boxes[0].Flags, 0x242010u);
    EXPECT_TRUE(StartsStr(u"Error: 'Version       : 7.1.1.0", boxes[0].Text));
    EXPECT_TRUE(EndsStr(u"'\r\n\r\nThis is an internal PallixLog bug.", boxes[0].Text));
    ResetMessageBoxes();
}

// The logger counts as on only once activated, which is for good: the
// reports run in child processes, failures on stderr.
int g_failures = 0;
#define CHILD_CHECK(cond)                                                                                      \
    ((cond) ? (void)0 : (void)(++g_failures, std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__)))

void LeakCases()
{
    MarkLoggerActivated();
    SetLoggerEnabled(true);
    const NativeUInt a = ReturnAddressA();
    const NativeUInt stackA[] = {a, a, 0};
    const NativeUInt stackB[] = {ReturnAddressB(), 0};
    int blockA = 0, blockB = 0;
    LeakCheckBegin(nullptr, true, String());
    LeakAdd(&blockA, btData, u"A", stackA, 1, 32, 32);
    LeakAdd(&blockB, btString, u"B", stackB, 1, 16, 16);
    CHILD_CHECK(LeakTotalSize() == 48u);
    CHILD_CHECK(LeakTotalCount() == 2u);
    LeakShow(nullptr, false, String());
    CHILD_CHECK(g_shown.size() == 1 &&
                StartsStr(u"EMemoryLeak: Application has leaked memory: Total size=48; Count=2", g_shown[0]));
    // The repeated return address of the first leak gives one frame.
    CHILD_CHECK(g_shownFrames.size() == 1 && g_shownFrames[0].size() == 2u);

    // Leaks of zero bytes in all show nothing.
    LeakCheckBegin(nullptr, true, String());
    LeakAdd(&blockA, btData, u"A", stackA, 1, 0, 0);
    LeakShow(nullptr, false, String());
    CHILD_CHECK(g_shown.size() == 1u);
    std::_Exit(g_failures);
}

TEST_F(TopUnit, LeakReportTotals)
{
    EXPECT_EQ(MemoryLeakMessage(48, 2), u"Application has leaked memory: Total size=48; Count=2");
    EXPECT_EXIT(LeakCases(), ::testing::ExitedWithCode(0), "");
}

// Prints each report of a double free and an out-of-memory error with the
// units of its frames.
void ReportMisuse()
{
    MarkLoggerActivated();
    SetLoggerEnabled(true);
    const NativeUInt allocation[] = {ReturnAddressA(), ReturnAddressB(), 0};
    int block = 0;
    MemoryErrorHandler(&block, false, String(), leMultiFree, 0, allocation, 24);
    MemoryErrorHandler(nullptr, false, String(), leOutOfMemory, 0, allocation, 1 << 20);
    for (std::size_t i = 0; i < g_shown.size(); ++i) {
        std::string line = StringToUTF8(g_shown[i]) + " |";
        for (const String& frame : g_shownFrames[i]) line += " " + StringToUTF8(frame);
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// The misuse report enters panic mode for good: it runs in a child process.
TEST_F(TopUnit, MisuseReportsShowTheAllocationOnlyWhereItHelps)
{
    EXPECT_EXIT((ReportMisuse(), std::_Exit(0)), ::testing::ExitedWithCode(0),
                "EDoubleFreeError: Application made attempt to free the same memory block twice: \\$[0-9A-F]{8,} DATA "
                "\\[\\?\\] 24 bytes.? \\|[^\n]* -= previous =- Leaky Leaky\n"
                "EOutOfMemory: Out of memory: 1048576 bytes.? \\|[^-\n]*\n");
}

std::atomic<int> g_earlierPanicHookRuns{0};

// The kind a fresh record of the calling thread reads (through the
// thread-kind callback when one is installed).
Cardinal RecordKindInThread(void* out)
{
    std::unique_ptr<TPallixThreadData> own(TPallixThreadData::CreateExternal(GetCurrentThreadId()));
    static_cast<std::atomic<int>*>(out)->store(own->GetKind());
    return 0;
}

int RecordKindOfABeginThreadThread()
{
    std::atomic<int> kind{0};
    const pthread_t thread = BeginThread(nullptr, 0, RecordKindInThread, &kind, 0, nullptr);
    if (!thread) return -1;
    ::pthread_join(thread, nullptr);
    return kind.load();
}

TPallixLeaksOptions CatchResourceLeaks()
{
    TPallixLeaksOptions options{};
    options.Bytes[1] = resleaks::resopt::loResCatchLeaks;
    return options;
}

void UnitStartWithoutLoggerData()
{
    SetPanicHook([] { ++g_earlierPanicHookRuns; });
    g_options->SetcsoAllowedRenderMethods(8);
    MarkLoggerActivated();
    SetLoggerEnabled(true);
    if (!HookedDLLProcedures()) EHookStart();
    resleaks::ActivateMemoryLeakCheck(CatchResourceLeaks());
    CHILD_CHECK(resleaks::IsResourceTrackingActive());
    SetLoggerInitialising();
    ExceptionLog7Init();
    CHILD_CHECK(!IsLoggerInitialising());
    // A program without the logger's data block: the stack class follows
    // the options, but nothing is hooked and the logger stays off; neither
    // leak filter keeps checking.
    CHILD_CHECK(String(DefaultCallStackClass()->Name) == u"TPallixStackListV6");
    CHILD_CHECK(!IsLoggerStarted());
    CHILD_CHECK(!AreExceptionHooksInstalled());
    CHILD_CHECK(!IsPallixLogActive());
    CHILD_CHECK(IsPallixLogInstalled());
    CHILD_CHECK(!resleaks::IsResourceTrackingActive());
    // "UseLowLevel" (on by default) puts the file-name aliases in front of
    // the 8-bit file open.
    CHILD_CHECK(IsCreateFileAHookInstalled());
    // The thread-kind callback is in place from the start to the stop.
    CHILD_CHECK(RecordKindOfABeginThreadThread() == tkBeginThread);
    // Panic runs the earlier panic hook first, then switches the logger off.
    SetLoggerEnabled(true);
    PanicModeOn();
    CHILD_CHECK(g_earlierPanicHookRuns == 1 && WasPanicCleanupRun());
    CHILD_CHECK(!IsPallixLogActive());
    ExceptionLog7Done();
    CHILD_CHECK(RecordKindOfABeginThreadThread() == tkGeneric);
    std::_Exit(g_failures);
}

TEST_F(TopUnit, StartWithoutLoggerDataLeavesTheLoggerOff)
{
    EXPECT_EXIT(UnitStartWithoutLoggerData(), ::testing::ExitedWithCode(0), "");
}

// Activation drives both leak filters and, with "UseLowLevel", the thread
// hooks.
void ActivateTheOptions()
{
    MarkLoggerActivated();
    InitThreadsManager();
    if (!HookedDLLProcedures()) EHookStart();
    resleaks::ActivateMemoryLeakCheck(CatchResourceLeaks());
    g_options->SetOptionBool(u"UseLowLevel", false);
    g_options->SetActivatePallixLog(true);
    Activate(g_options);
    // The logger did not start here, so the leak record stays all off.
    CHILD_CHECK(!resleaks::IsResourceTrackingActive());
    CHILD_CHECK(GetThreadCreateDetour() == nullptr);
    CHILD_CHECK(IsPallixLogActive());
    g_options->SetOptionBool(u"UseLowLevel", true);
    Activate(g_options);
    CHILD_CHECK(GetThreadCreateDetour() != nullptr);
    std::_Exit(g_failures);
}

TEST_F(TopUnit, ActivationReachesBothLeakFiltersAndTheThreadHooks)
{
    EXPECT_EXIT(ActivateTheOptions(), ::testing::ExitedWithCode(0), "");
}

TEST(TopUnitThreadNames, ProtectedNamesAreMarkedAndHidden)
{
    const String a = EncryptThreadName(u"Import worker");
    EXPECT_TRUE(StartsStr(u"??", a));
    EXPECT_EQ(a.size(), 2u + 20u); // 13 bytes in Base64
    EXPECT_EQ(a.find(u"Import"), String::npos);
    EXPECT_EQ(EncryptThreadName(u"Import worker"), a);
    EXPECT_NE(EncryptThreadName(u"Import worker2"), a);
}

// A double free met by the memory filter: MisuseInTheFilter stands for the
// filter's frames, MisuseInTheProgram for the code that called it. The
// error position is the cell holding the return into the program.
NativeUInt g_errorPosition = 0;
NativeUInt g_errorReturn = 0;

[[gnu::noinline]] void MisuseInTheFilter(const NativeUInt* allocation)
{
    g_errorPosition = reinterpret_cast<NativeUInt>(__builtin_frame_address(0)) + sizeof(NativeUInt);
    g_errorReturn = reinterpret_cast<NativeUInt>(__builtin_return_address(0));
    int block = 0;
    MemoryErrorHandler(&block, false, String(), leMultiFree, g_errorPosition, allocation, 24);
}

[[gnu::noinline]] void MisuseInTheProgram(const NativeUInt* allocation)
{
    MisuseInTheFilter(allocation);
    asm volatile("" ::: "memory");
}

void DoubleFreeAtAnErrorPosition()
{
    // The stack lists the service runs with.
    ApplyAllowedRenderMethods(8);
    MarkLoggerActivated();
    SetLoggerEnabled(true);
    const NativeUInt a = ReturnAddressA();
    const NativeUInt b = ReturnAddressB();
    const NativeUInt allocation[] = {a, a, b, 0};
    MisuseInTheProgram(allocation);
    CHILD_CHECK(g_shownItems.size() == 1);
    if (g_shownItems.size() != 1) std::_Exit(g_failures);
    const std::vector<TPallixDebugInfo>& items = g_shownItems[0];
    CHILD_CHECK(items.size() >= 4);
    if (items.size() < 4) std::_Exit(g_failures);
    // The report starts where the program called the memory manager.
    CHILD_CHECK(items[0].Location.Address == g_errorReturn);
    CHILD_CHECK(items[0].ErrorLine);
    std::size_t separator = 0;
    while (separator < items.size() && items[separator].Location.UnitName != u"-= previous =-") ++separator;
    CHILD_CHECK(separator == items.size() - 3);
    // No frame of the filter or of the handler below the error position.
    for (std::size_t i = 0; i < separator; ++i)
        CHILD_CHECK(items[i].StackAddr == 0 || items[i].StackAddr > g_errorPosition);
    if (separator != items.size() - 3) std::_Exit(g_failures);
    CHILD_CHECK(items[separator].CustomMsg == u"-= previous =-" && !items[separator].ErrorLine);
    // The allocation frames: the repeated return address gives one.
    CHILD_CHECK(items[separator + 1].Location.Address == FindCallBeforeReturnAddr(a, false));
    CHILD_CHECK(items[separator + 2].Location.Address == FindCallBeforeReturnAddr(b, false));
    CHILD_CHECK(items[separator + 1].Methods == 3u && !items[separator + 1].ErrorLine);
    std::_Exit(g_failures);
}

TEST_F(TopUnit, DoubleFreeReportStartsAtTheErrorPositionAndEndsWithTheAllocation)
{
    EXPECT_EXIT(DoubleFreeAtAnErrorPosition(), ::testing::ExitedWithCode(0), "");
}

// A block freed twice through the program's global operator delete, which
// cannot pass an exception on: the second free goes to the manager and, when
// the manager does not take it, to stderr; the program goes on either way.
void DeleteAsTheGlobalOperatorDoes(void* p) noexcept { GetGlobalAllocator()->Free(p); }

void FreeTwiceThroughTheGlobalDelete(bool managerTakesIt)
{
    MarkLoggerActivated();
    SetLoggerEnabled(true);
    if (managerTakesIt)
        SetIsLoggerActiveInThreadHook([](Cardinal) { return true; });
    else
        SetIsLoggerActiveInThreadHook([](Cardinal) { return false; });
    memleaks::InstallFilter();
    TPallixLeaksOptions options{};
    options.Bytes[0] = leakopt::loCatchLeaks | leakopt::loCatchLeaksExceptions;
    ActivateMemoryLeakCheck(options);
    SetGlobalAllocator(memleaks::GlobalAllocator());
    SetMemoryErrorHook(MemoryErrorHandler);
    void* p = GetGlobalAllocator()->Alloc(24);
    DeleteAsTheGlobalOperatorDoes(p);
    DeleteAsTheGlobalOperatorDoes(p);
    CHILD_CHECK(g_shown.size() == (managerTakesIt ? 1u : 0u));
    if (!g_shown.empty()) CHILD_CHECK(StartsStr(u"EDoubleFreeError: ", g_shown[0]));
    // The filter still works for the next block.
    void* q = GetGlobalAllocator()->Alloc(8);
    DeleteAsTheGlobalOperatorDoes(q);
    std::fprintf(stderr, "the program went on\n");
    std::_Exit(g_failures);
}

TEST_F(TopUnit, DoubleFreeInADeleteIsReportedNotRaised)
{
    EXPECT_EXIT(FreeTwiceThroughTheGlobalDelete(false), ::testing::ExitedWithCode(0),
                "EDoubleFreeError: Application made attempt to free the same memory block twice: \\$[0-9A-F]{8,} "
                "DATA \\[\\?\\] 24 bytes\n(.*\n)*the program went on");
    EXPECT_EXIT(FreeTwiceThroughTheGlobalDelete(true), ::testing::ExitedWithCode(0), "the program went on");
}

// Two heaps the program created and never destroyed.
void TwoLeakedHandles()
{
    MarkLoggerActivated();
    SetLoggerEnabled(true);
    if (!HookedDLLProcedures()) EHookStart();
    resleaks::SetResLeaksBeginHook(ResLeakCheckBegin);
    resleaks::SetResLeakHook(ResLeakAdd);
    resleaks::SetResLeaksEndHook(ResLeakShow);
    TPallixLeaksOptions catchThem{};
    catchThem.Bytes[1] = resleaks::resopt::loResCatchLeaks;
    resleaks::ActivateMemoryLeakCheck(catchThem);
    CHILD_CHECK(resleaks::IsResourceTrackingActive());
    win32shim::HANDLE first = win32shim::HeapCreate(0, 0, 0);
    win32shim::HANDLE second = win32shim::HeapCreate(0, 0x1000, 0);
    CHILD_CHECK(first && second);
    resleaks::ReportResourceLeaks();
    CHILD_CHECK(g_shown.size() == 1 && StartsStr(u"EResourceLeak: Application has leaked resources", g_shown[0]));
    if (g_shownItems.size() != 1) std::_Exit(g_failures + 1);
    std::vector<String> leaks;
    for (const TPallixDebugInfo& item : g_shownItems[0]) {
        CHILD_CHECK(item.LeakType == ltResourceLeak && item.LeakSize == 0 && item.LeakCount == 1);
        if (item.ErrorLine) leaks.push_back(item.LeakDescription);
    }
    // The report lists the resources in the tracker's order (by handle).
    std::sort(leaks.begin(), leaks.end());
    const std::vector<String> expected = {u"Heaps - API: HeapCreate($00000000, $00000000, $00000000)",
                                          u"Heaps - API: HeapCreate($00000000, $00001000, $00000000)"};
    CHILD_CHECK(leaks == expected);
    // The leak report's dialog texts are the leak texts.
    CHILD_CHECK(g_options->GetCustomizedTexts(mtDialog_CallStackCaption) ==
                g_options->GetCustomizedTexts(mtDialog_LeaksCaption));
    std::_Exit(g_failures);
}

TEST_F(TopUnit, ResourceLeaksMakeOneReportWithAFrameRunPerHandle)
{
    EXPECT_EXIT(TwoLeakedHandles(), ::testing::ExitedWithCode(0), "");
}

namespace {

Cardinal DetectKindInThread(void* out)
{
    static_cast<std::atomic<int>*>(out)->store(ThreadKindDetector());
    return 0;
}

class TKindThread : public TThread {
public:
    TKindThread() : TThread(true) {}
    std::atomic<int> Kind{0};

protected:
    void Execute() override { Kind = ThreadKindDetector(); }
};

} // namespace

TEST_F(TopUnit, ThreadKindsFollowTheStartRoutines)
{
    EXPECT_EQ(ThreadKindDetector(), tkGeneric);
    EXPECT_GT(BeginThreadRoutineCallSite(), 1u);
    EXPECT_GT(TThreadExecuteCallSite(), 1u);
    std::atomic<int> kind{0};
    const pthread_t thread = BeginThread(nullptr, 0, DetectKindInThread, &kind, 0, nullptr);
    ASSERT_NE(thread, pthread_t{});
    ::pthread_join(thread, nullptr);
    EXPECT_EQ(kind.load(), tkBeginThread);
    TKindThread tthread;
    tthread.Start();
    tthread.WaitFor();
    EXPECT_EQ(tthread.Kind.load(), tkTThread);
}

TEST(TopUnitThreadKind, TheCallSiteNearestTheThreadsCodeWithinTheOutermostFramesDecides)
{
    constexpr NativeUInt BT = 0x5000, TT = 0x6000, Other = 0x7000;
    const Integer deep = ThreadKindFrameWindow + 1;
    struct {
        std::vector<NativeUInt> Frames; // newest first
        NativeUInt BeginThreadSite;
        NativeUInt TThreadSite;
        TThreadKind Kind;
    } const cases[] = {
        {{Other, BT, Other}, BT, TT, tkBeginThread},
        {{Other, TT, Other}, BT, TT, tkTThread},
        {{TT, Other, BT}, BT, TT, tkTThread},
        {{Other, Other}, BT, TT, tkGeneric},
        // Not measured yet, or still measuring: nothing matches.
        {{Other, 1, 0}, 1, 0, tkGeneric},
        // A call site deeper than the window is the thread's own business.
        {[&] {
             std::vector<NativeUInt> frames{BT};
             frames.resize(static_cast<std::size_t>(deep), Other);
             return frames;
         }(),
         BT, TT, tkGeneric},
    };
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        TStackListPtr list(CreateChecked<TGenericStackList>());
        for (NativeUInt address : cases[c].Frames) {
            TPallixDebugInfo item;
            item.Location.Address = address;
            list->Add(item);
        }
        EXPECT_EQ(ThreadKindOfStack(*list, cases[c].BeginThreadSite, cases[c].TThreadSite), cases[c].Kind) << c;
    }
}

// --- thread objects: who asked for them, and their class on their stacks ----------------

namespace {

// The program's symbols and raw stacks, the threads manager at the run
// time's hook point, the top unit's thread origin and routine
// identification, and the call sites measured.
void StartThreadObjectsRoad()
{
    // The program's own symbols, and the raw tracer that keeps every frame
    // of the run time's thread start: optimised, the run time builds them
    // without frame pointers, and the v7 list's frame checks drop them.
    UnRegisterDebugInfoSource(DebugInfoSourceClassOf<TNamingSource>());
    RegisterDebugInfoSource(DebugInfoSourceClassOf<TPXDebugInfoExports>());
    FreeDebugInfoList();
    SetDefaultTracerMask(1u << 3);
    EThreadsManagerStart();
    InitThreadsManager();
    SetThreadOriginHook(ThreadOriginOf);
    SetThreadRoutineIdentification(IdentifyThreadRoutine);
    ForgetThreadCallSites(); // what an earlier test measured went another road
    MeasureThreadCallSites();
}

// What a thread sees of itself: the call site that asked for it, and the
// thread class its own stack shows.
struct TSelfView {
    NativeUInt Caller = 0;
    String StackClass;
    String FrameClass;
};

void LookAtOwnThread(TSelfView& view)
{
    Cardinal parent = 0;
    String threadClass, name;
    GetThreadOrigin(GetCurrentThreadId(), parent, threadClass, name, view.Caller);
    TStackListPtr stack(GetCurrentCallStack());
    view.StackClass = stack->GetThreadClass();
    if (stack->Count() > 0) view.FrameClass = stack->GetItem(0)->ThreadClass;
}

Cardinal LookAtOwnRoutine(void* view)
{
    LookAtOwnThread(*static_cast<TSelfView*>(view));
    return 0;
}

class TSelfViewThread : public TThread {
public:
    TSelfViewThread() : TThread(true) {}
    String ClassName() const override { return u"TSelfViewThread"; }
    TSelfView View;

protected:
    void Execute() override { LookAtOwnThread(View); }
};

[[gnu::always_inline]] inline NativeUInt NextInstruction()
{
    NativeUInt here;
    asm volatile("lea 0(%%rip), %0" : "=r"(here) : : "memory");
    return here;
}

// Each starts a thread and tells where the start was asked for: after its
// own entry, at or before the address it answers.
[[gnu::noinline]] NativeUInt StartHere(TThread& thread)
{
    thread.Start();
    return NextInstruction();
}
[[gnu::noinline]] NativeUInt BeginHere(TSelfView& view, pthread_t& thread)
{
    thread = BeginThread(nullptr, 0, LookAtOwnRoutine, &view, 0, nullptr);
    return NextInstruction();
}

bool AskedFrom(NativeUInt caller, NativeUInt entry, NativeUInt after) { return caller > entry && caller <= after; }

void CallersOfThreadStarts()
{
    StartThreadObjectsRoad();
    const std::vector<NativeUInt> runtime = RuntimeCreationReturns();
    CHILD_CHECK(!runtime.empty());
    const auto startEntry = reinterpret_cast<NativeUInt>(&StartHere);
    for (bool learned : {false, true}) {
        SetLearnedBeginThreadReturns(learned ? runtime : std::vector<NativeUInt>{});
        TSelfViewThread thread;
        const NativeUInt after = StartHere(thread);
        thread.WaitFor();
        // Unlearned, the run time's own Start passes for the caller.
        CHILD_CHECK(thread.View.Caller != 0);
        CHILD_CHECK(AskedFrom(thread.View.Caller, startEntry, after) == learned);
    }
    TSelfView view;
    pthread_t thread{};
    const NativeUInt after = BeginHere(view, thread);
    CHILD_CHECK(thread != pthread_t{});
    ::pthread_join(thread, nullptr);
    CHILD_CHECK(AskedFrom(view.Caller, reinterpret_cast<NativeUInt>(&BeginHere), after));
    std::_Exit(g_failures);
}

void ActivationHandsOverTheRunTimesCreationFrames()
{
    MarkLoggerActivated();
    EThreadsManagerStart();
    InitThreadsManager();
    if (!HookedDLLProcedures()) EHookStart();
    g_options->SetOptionBool(u"UseLowLevel", false);
    SetLearnedBeginThreadReturns({});
    ForgetThreadCallSites();
    Activate(g_options);
    CHILD_CHECK(!GetLearnedBeginThreadReturns().empty());
    CHILD_CHECK(GetLearnedBeginThreadReturns() == RuntimeCreationReturns());
    // Known already: kept.
    SetLearnedBeginThreadReturns({0x1234});
    Activate(g_options);
    CHILD_CHECK(GetLearnedBeginThreadReturns() == std::vector<NativeUInt>{0x1234});
    std::_Exit(g_failures);
}

void ClassesOnThreadObjectStacks()
{
    StartThreadObjectsRoad();
    TSelfViewThread thread;
    thread.Start();
    thread.WaitFor();
    CHILD_CHECK(thread.View.StackClass == u"TSelfViewThread");
    CHILD_CHECK(thread.View.FrameClass == u"TSelfViewThread");
    // A BeginThread routine has no object.
    TSelfView plain;
    const pthread_t routine = BeginThread(nullptr, 0, LookAtOwnRoutine, &plain, 0, nullptr);
    CHILD_CHECK(routine != pthread_t{});
    ::pthread_join(routine, nullptr);
    CHILD_CHECK(plain.StackClass.empty() && plain.FrameClass.empty());
    // Without the callback nothing tells the class.
    SetThreadRoutineIdentification(nullptr);
    TSelfViewThread unnamed;
    unnamed.Start();
    unnamed.WaitFor();
    CHILD_CHECK(unnamed.View.StackClass.empty() && unnamed.View.FrameClass.empty());
    std::_Exit(g_failures);
}

} // namespace

TEST_F(TopUnit, ThreadObjectsAreAskedForByTheProgramNotTheRunTime)
{
    EXPECT_EXIT(CallersOfThreadStarts(), ::testing::ExitedWithCode(0), "");
}

TEST_F(TopUnit, ThreadObjectsActivationTeachesTheThreadsLayerOnce)
{
    EXPECT_EXIT(ActivationHandsOverTheRunTimesCreationFrames(), ::testing::ExitedWithCode(0), "");
}

TEST_F(TopUnit, ThreadObjectsShowTheirClassOnTheirStacks)
{
    EXPECT_EXIT(ClassesOnThreadObjectStacks(), ::testing::ExitedWithCode(0), "");
}

TEST_F(TopUnit, ThreadObjectsTheIdentificationTellsFromTheStartFrames)
{
    MeasureThreadCallSites();
    const NativeUInt bt = BeginThreadRoutineCallSite(), tt = TThreadExecuteCallSite();
    ASSERT_GT(bt, 1u);
    ASSERT_GT(tt, 1u);
    TSelfViewThread plain; // never started
    TThreadEx own(true);   // never started: its own id is 0
    void* const plainLocal = static_cast<TThread*>(&plain);
    void* const ownLocal = static_cast<TThread*>(&own);
    const Cardinal defaults[3] = {71, 72, 73};
    struct {
        NativeUInt Code;
        NativeUInt Callers[ThreadRoutineFrameCallers];
        void* Local;
        bool AtCaller;
        void* Object;
        const Char* Class;
        Cardinal Id;
    } const cases[] = {
        // A thread object's start: Execute's call site among the frames the
        // routine's frame called (the reach is 255 bytes either way).
        {bt + 255, {1, tt - 255, 0, 0}, plainLocal, true, plainLocal, u"TSelfViewThread", 71},
        {bt - 255, {1, 2, 3, 4, 5, 6, 7, tt}, ownLocal, true, ownLocal, u"TThreadEx", 0},
        // A BeginThread routine that is no object's, or an object unknown.
        {bt, {1, 2, 3, 4, 5, 6, 7, 8}, plainLocal, true, nullptr, u"", 72},
        {bt, {1, tt + 256, 0, 0}, plainLocal, true, nullptr, u"", 72},
        {bt, {tt, 0, 0, 0}, nullptr, true, nullptr, u"", 72},
        // Any other frame.
        {bt + 256, {tt, 0, 0, 0}, plainLocal, false, nullptr, u"", 73},
        {bt - 256, {tt, 0, 0, 0}, plainLocal, false, nullptr, u"", 73},
    };
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        TThreadRoutineFrame frame{};
        std::copy(std::begin(cases[c].Callers), std::end(cases[c].Callers), frame.Callers);
        frame.FirstLocal = cases[c].Local;
        TObject* object = reinterpret_cast<TObject*>(1);
        String className = u"stale";
        Cardinal id = 0xFFFF;
        EXPECT_EQ(IdentifyThreadRoutine(cases[c].Code, frame, object, className, id, defaults), cases[c].AtCaller)
            << c;
        EXPECT_EQ(static_cast<void*>(object), cases[c].Object) << c;
        EXPECT_EQ(className, String(cases[c].Class)) << c;
        EXPECT_EQ(id, cases[c].Id) << c;
    }
}
