// The logger's top unit: the stack-list class chosen from the render
// methods, the internal-error report (text, log file, box, exit code), the
// memory-leak report's totals and the memory-misuse report's allocation
// frames, and the protected thread names.
#include "pallixlog/ExceptionLog7.h"

#include "LoggerTestSupport.h"
#include "pallixlog/EBase.h"
#include "pallixlog/ECallStack.h"
#include "pallixlog/EDebugInfo.h"
#include "pallixlog/EExceptionHook.h"
#include "pallixlog/EExceptionManager.h"
#include "pallixlog/EExceptionReaders.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EStackTracing.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EThreadsManager.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

using namespace logtest;

namespace {

// Names every address of the test program as a procedure of unit "Leaky".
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
        info.ProcedureName = u"Alloc";
        info.DebugInfo = this;
        return true;
    }
};

[[gnu::noinline]] NativeUInt ReturnAddressA() { return reinterpret_cast<NativeUInt>(__builtin_return_address(0)); }
[[gnu::noinline]] NativeUInt ReturnAddressB() { return reinterpret_cast<NativeUInt>(__builtin_return_address(0)); }

std::vector<String> g_shown;
std::vector<std::vector<String>> g_shownFrames;

void RecordShown(TPallixExceptionInfo* info, bool, bool, TResponse& response)
{
    g_shown.push_back(info->GetExceptionClass() + u": " + info->GetExceptionMessage());
    std::vector<String> frames;
    if (info->HasCallStack())
        for (Integer i = 0; i < info->GetCallStack()->Count(); ++i)
            frames.push_back(info->GetCallStack()->GetItem(i)->Location.UnitName);
    g_shownFrames.push_back(frames);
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
        FWasEnabled = IsLoggerEnabled();
        SetLoggerEnabled(true);
        g_shown.clear();
        g_shownFrames.clear();
    }
    void TearDown() override
    {
        SetLoggerEnabled(FWasEnabled);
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
    bool FWasEnabled = false;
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

void UnitStartWithoutLoggerData()
{
    SetPanicHook([] { ++g_earlierPanicHookRuns; });
    g_options->SetcsoAllowedRenderMethods(8);
    MarkLoggerActivated();
    SetLoggerEnabled(true);
    ExceptionLog7Init();
    // A program without the logger's data block: the stack class follows
    // the options, but nothing is hooked and the logger stays off.
    CHILD_CHECK(String(DefaultCallStackClass()->Name) == u"TPallixStackListV6");
    CHILD_CHECK(!IsLoggerStarted());
    CHILD_CHECK(!AreExceptionHooksInstalled());
    CHILD_CHECK(!IsPallixLogActive());
    CHILD_CHECK(IsPallixLogInstalled());
    // Panic runs the earlier panic hook first, then switches the logger off.
    SetLoggerEnabled(true);
    PanicModeOn();
    CHILD_CHECK(g_earlierPanicHookRuns == 1 && WasPanicCleanupRun());
    CHILD_CHECK(!IsPallixLogActive());
    ExceptionLog7Done();
    std::_Exit(g_failures);
}

TEST_F(TopUnit, StartWithoutLoggerDataLeavesTheLoggerOff)
{
    EXPECT_EXIT(UnitStartWithoutLoggerData(), ::testing::ExitedWithCode(0), "");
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
