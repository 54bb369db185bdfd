// The exception roads: the admission rules in the test process, and the
// roads themselves (a fault, an exception nobody caught, a raise inside the
// report step, the pass-through to the previous handler) in child
// processes, where the report step prints what reaches it and the
// injectable terminate prints the exit code.
//
// Under AddressSanitizer: the sanitizer's SIGSEGV handler is installed at
// start-up, so ours goes in front of it and chains to it; a fault the
// logger takes never reaches it, one it passes on does.
#include "LoggerTestSupport.h"

#include "pallixlog/EAppType.h"
#include "pallixlog/EBase.h"
#include "pallixlog/ECallStack.h"
#include "pallixlog/EDebugExports.h"
#include "pallixlog/EExceptionHook.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EServiceHook.h"
#include "pallixlog/EStackTracing.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EThreadsManager.h"
#include "pallixlog/ETypes.h"
#include "pallixlog/ExceptionLog7.h"
#include "rtl/SysServices.h"
#include "windows/ExceptionRoads.h"
#include "windows/Services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <thread>
#include <unistd.h>

using namespace logtest;

namespace {

std::atomic<int> g_reports{0};

void Err(const std::string& text)
{
    ssize_t ignored = ::write(2, text.data(), text.size());
    (void)ignored;
}

void PrintReport(TPallixExceptionInfo* info, bool, bool, TResponse& response)
{
    const int n = ++g_reports;
    Err("report " + std::to_string(n) + " " + StringToUTF8(info->GetExceptionClass()) + ": " +
        StringToUTF8(info->GetExceptionMessage()) + "\n");
    response.SendResult = 0;
}

// Raises and catches inside the report step: must not be reported again.
void ReportThatRaises(TPallixExceptionInfo* info, bool force, bool autoCrash, TResponse& response)
{
    try {
        throw EConvertError(u"inside the report");
    } catch (const EConvertError&) {
    }
    PrintReport(info, force, autoCrash, response);
}

void PrintExit(Cardinal code)
{
    char line[64];
    std::snprintf(line, sizeof line, "exit %08X reports=%d\n", code, g_reports.load());
    Err(line);
    std::_Exit(7);
}

TPallixModuleOptions* g_exceptionHookOptions = nullptr;

// The logger as its start-up leaves it, with the roads in place.
void StartRoads(bool werPassUnhandled = false, TShowExceptionDialogProc report = PrintReport)
{
    // A module stop of an earlier test leaves the logger finalising, and a
    // finalising logger looks no frame up.
    SetLoggerInitialising();
    SetDebugOutputSink(StderrSink);
    SetTerminateHandler(PrintExit);
    InstallStackWalkers();
    FillTracerRegistry();
    EExceptionReadersStart();
    FillDefaultTexts();
    g_exceptionHookOptions = CreateChecked<TPallixModuleOptions>(u"main");
    g_exceptionHookOptions->SetWERPassThroughUnhandled(werPassUnhandled);
    g_exceptionHookOptions->SetcsoCaptureOnlyModuleExceptions(false);
    SetModuleOptionsFactory([](NativeUInt) { return g_exceptionHookOptions; });
    EExceptionManagerInit();
    GetExceptionManager()->SetMode(emD2009);
    SetShowExceptionDialogProc(report);
    EExceptionHookInit();
    SetDefaultThreadState(dtsEnabled);
    SetThreadLoggingState(GetCurrentThreadId(), true);
    MarkLoggerActivated();
    SetLoggerEnabled(true);
    InstallExceptionHooks();
}

void Fault()
{
    // Not null: the undefined-behaviour checker would stop at a null first.
    *reinterpret_cast<volatile int*>(0x10) = 1;
}

// The thread checker takes fault signals over for itself, and a child that
// faults under it never gets to our handler: the signal roads are checked
// in the other builds.
#if defined(__SANITIZE_THREAD__)
#define SKIP_SIGNAL_ROAD() GTEST_SKIP() << "fault signals are the thread checker's"
#else
#define SKIP_SIGNAL_ROAD() (void)0
#endif

std::atomic<int> g_previousRan{0};
void RecordingPrevious(int, siginfo_t*, void*)
{
    Err("previous handler\n");
    ++g_previousRan;
}

} // namespace

TEST(ExceptionHookAdmission, CodesAndAddresses)
{
    TExceptionRecord naming;
    naming.ExceptionCode = 0x406D1388;
    naming.NumberParameters = 4;
    TExceptionRecord debugText;
    debugText.ExceptionCode = 0x40010006;
    debugText.NumberParameters = 2;
    TExceptionRecord av;
    av.ExceptionCode = STATUS_ACCESS_VIOLATION;
    av.ExceptionAddress = 0x1234;
    TExceptionRecord language;
    language.ExceptionCode = 0x0EEDFADE;
    language.NumberParameters = 7;
    language.ExceptionAddress = 0x1111;
    language.ExceptionInformation[0] = 0x2222;

    ConfigureExceptionHooks(false);
    EXPECT_FALSE(ShouldCaptureException(0, 0x1000, &naming));
    EXPECT_FALSE(ShouldCaptureException(0, 0x1000, &debugText));
    EXPECT_TRUE(ShouldCaptureException(0, 0x1000, &av));
    naming.NumberParameters = 3; // not the naming record's shape: a real exception
    EXPECT_TRUE(ShouldCaptureException(0, 0x1000, &naming));

    EXPECT_EQ(ExceptionAddressOf(language), 0x2222u);
    EXPECT_EQ(ExceptionAddressOf(av), 0x1234u);

    struct {
        Cardinal Code;
        bool Unexpected;
    } const cases[] = {{0xC0000005, true},  {0xC00000FD, true},  {0x80000001, true}, {0xC0000096, true},
                       {0xC000008E, false}, {0x0EEDFADE, false}, {0xC0000094, false}};
    for (const auto& c : cases) {
        TExceptionRecord r;
        r.ExceptionCode = c.Code;
        EXPECT_EQ(IsUnexpectedException(r), c.Unexpected) << std::hex << c.Code;
    }
}

TEST(ExceptionHookAdmission, CaptureOnlyModuleLeavesForeignAddressesAlone)
{
    EXPECT_EXIT(
        {
            FreeModulesList();
            ConfigureExceptionHooks(true);
            const NativeUInt inside = reinterpret_cast<NativeUInt>(&Fault);
            const NativeUInt outside = reinterpret_cast<NativeUInt>(&std::strlen);
            bool ok = ShouldCaptureException(0, inside, nullptr) && !ShouldCaptureException(0, outside, nullptr) &&
                      ShouldCaptureException(0, 0, nullptr);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ExceptionHookAdmission, KnownProcedureTable)
{
    // A version 7 block: magic, version, 32 + 8 + 16 + 1 header bytes, an
    // 8-byte skip of 3, then the table.
    std::vector<Byte> block;
    auto put = [&](const void* p, std::size_t n) {
        block.insert(block.end(), static_cast<const Byte*>(p), static_cast<const Byte*>(p) + n);
    };
    Cardinal magic = 0x700FAB10;
    put(&magic, 4);
    Word version = 7100;
    put(&version, 2);
    block.insert(block.end(), 32 + 8 + 16 + 1, 0);
    UInt64 skip = 3;
    put(&skip, 8);
    block.insert(block.end(), 3, 0xEE);
    Cardinal length = 18;
    put(&length, 4);
    for (Byte id : {Byte(4), Byte(9)}) {
        put(&id, 1);
        Cardinal offset = id * 0x100u, size = 16;
        put(&offset, 4);
        put(&size, 4);
    }
    const NativeUInt base = 0x400000;
    EXPECT_EQ(ResolveKnownProcedureIn(block.data(), block.size(), base, 9), base + 4096 + 0x900);
    EXPECT_EQ(ResolveKnownProcedureIn(block.data(), block.size(), base, 4), base + 4096 + 0x400);
    EXPECT_EQ(ResolveKnownProcedureIn(block.data(), block.size(), base, 5), 0u);
    // A table running past the block's end answers nothing.
    EXPECT_EQ(ResolveKnownProcedureIn(block.data(), block.size() - 4, base, 9), 0u);
}

TEST(ExceptionRoads, FaultOnTheMainThreadIsReportedOnceThenEndsWithItsCode)
{
    SKIP_SIGNAL_ROAD();
    ASSERT_TRUE(IsRaiseInterpositionLinked());
    EXPECT_EXIT(
        {
            StartRoads();
            Fault();
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(7), "report 1 EExternalException: Access violation.*\nexit C0000005 reports=1\n");
}

TEST(ExceptionRoads, UncaughtExceptionInAWorkerIsReportedOnceThenEndsWithItsCode)
{
    EXPECT_EXIT(
        {
            StartRoads();
            std::thread worker([] { throw EConvertError(u"worker failed"); });
            worker.join();
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(7), "report 1 EConvertError: worker failed.?\nexit 0EEDFADE reports=1\n");
}

TEST(ExceptionRoads, ExceptionInsideTheReportStepIsNotReportedAgain)
{
    SKIP_SIGNAL_ROAD();
    EXPECT_EXIT(
        {
            StartRoads(false, ReportThatRaises);
            Fault();
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(7), "exit C0000005 reports=1\n");
}

TEST(ExceptionRoads, PassThroughRunsThePreviousHandlerWithoutReport)
{
    SKIP_SIGNAL_ROAD();
    EXPECT_EXIT(
        {
            struct sigaction sa{};
            sa.sa_sigaction = RecordingPrevious;
            sa.sa_flags = SA_SIGINFO;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGSEGV, &sa, nullptr);
            StartRoads(true);
            Fault();
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(7), "^previous handler\nexit C0000005 reports=0\n");
}

TEST(ExceptionRoads, CaughtExceptionsGoUnreportedAndTheRoadsComeOff)
{
    EXPECT_EXIT(
        {
            StartRoads();
            // A raise caught by the program: the information object made at
            // the raise goes with the exception object, unreported.
            int tied = 0;
            for (int i = 0; i < 3; ++i) {
                try {
                    throw EConvertError(u"caught");
                } catch (Exception& e) {
                    if (e.RawHeader().StackInfo) ++tied;
                }
            }
            UninstallExceptionHooks();
            const bool off = !AreLowLevelHooksInstalled() && GetRaiseHook() == nullptr &&
                             EventGetExceptionStackInfo.load() == nullptr;
            std::fprintf(stderr, "tied=%d off=%d reports=%d\n", tied, off ? 1 : 0, g_reports.load());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "tied=3 off=1 reports=0");
}

// The bytes the allocator holds for the program (the sanitizer's own count
// under AddressSanitizer, whose allocator the C library's does not see).
#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
static std::size_t HookTestHeldBytes() { return __sanitizer_get_current_allocated_bytes(); }
#else
static std::size_t HookTestHeldBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}
#endif

// A program that runs for months raises, catches and logs without end: the
// information made at each raise goes with its exception object, whether
// the exception was caught and forgotten or handed to the logger (as the
// service hook does with every message a service logs, each one reported).
// The manager lists none of them afterwards, and rounds after the first few
// (which fill caches) leave next to nothing behind.
TEST(ExceptionRoads, EveryRaiseCaughtOrReportedLeavesNoInformationBehind)
{
    EXPECT_EXIT(
        {
            StartRoads(false, [](TPallixExceptionInfo*, bool, bool, TResponse& response) {
                ++g_reports;
                response.SendResult = 0;
            });
            const TServiceLogMessageSlot previous =
                SetServiceLogMessageSlot([](TService*, const String&, Word, Word, Cardinal) {});
            ServiceHooksStart();
            TService service(nullptr);
            TExceptionManager* manager = GetExceptionManager();
            Integer most = 0;
            std::size_t before = 0;
            const int rounds = 60;
            for (int i = 0; i < rounds; ++i) {
                if (i == 10) before = HookTestHeldBytes();
                try {
                    throw EConvertError(u"caught");
                } catch (const Exception&) {
                }
                most = std::max(most, manager->ExceptionsCount());
                service.LogMessage(u"Import row " + IntToStr(i) + u" refused", EVENTLOG_INFORMATION_TYPE);
                most = std::max(most, manager->ExceptionsCount());
            }
            const long grown = static_cast<long>(HookTestHeldBytes()) - static_cast<long>(before);
            ServiceHooksStop();
            SetServiceLogMessageSlot(previous);
            // A kept information object with its call stack is kilobytes.
            std::fprintf(stderr, "reports=%d most=%d left=%d kept=%s (%ld bytes over %d rounds)\n",
                         g_reports.load(), static_cast<int>(most), static_cast<int>(manager->ExceptionsCount()),
                         grown < 16 * 1024 ? "little" : "much", grown, rounds - 10);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "reports=60 most=0 left=0 kept=little");
}

namespace {

// The return into the raise's caller, kept by the raise.
void* g_returnIntoTheCaller = nullptr;
// A return address inside the raising procedure, from a call it made
// before it raised.
NativeUInt g_returnIntoTheRaiser = 0;

[[gnu::noinline]] NativeUInt ReturnIntoTheRaiser()
{
    return reinterpret_cast<NativeUInt>(__builtin_return_address(0));
}

// Each case raises from a site of its own, so that a case starts with no
// copy of its raise address left on the stack by an earlier case.
template <int Site>
[[gnu::noinline]] void RaiseInTheProgram()
{
    g_returnIntoTheCaller = __builtin_return_address(0);
    g_returnIntoTheRaiser = ReturnIntoTheRaiser();
    throw EConvertError(u"raised here");
}

// As optimised 64-bit code raises: no frame pointer, and the frame
// register holding a value that points nowhere near the stack.
template <int Site>
[[gnu::noinline, gnu::optimize("omit-frame-pointer")]] void RaiseWithoutAFrame()
{
    g_returnIntoTheCaller = __builtin_return_address(0);
    g_returnIntoTheRaiser = ReturnIntoTheRaiser();
    asm volatile("movabs $0x5a5a5a5a5a5a5a5a, %%rbp" ::: "rbp");
    throw EConvertError(u"raised here");
}

// Addresses an earlier raise from the same place left on the stack.
struct TLeftOver {
    NativeUInt Raise = 0;
    NativeUInt InTheRaiser = 0;
};

// The caller keeps `stale` in its own frame, above the raise's: as a loop
// that raises row after row from one place finds what the last raise there
// left in slots it has not written since.
[[gnu::noinline]] void CallerOfTheRaise(bool withoutAFrame, bool deferred, TLeftOver stale)
{
    volatile NativeUInt left[2] = {stale.Raise, stale.InTheRaiser};
    if (withoutAFrame) deferred ? RaiseWithoutAFrame<1>() : RaiseWithoutAFrame<0>();
    else deferred ? RaiseInTheProgram<1>() : RaiseInTheProgram<0>();
    asm volatile("" : : "r"(left) : "memory");
}

// What a raised exception's information object holds: whether it has the
// context the raise was dispatched with, and whether its call stack starts
// at the raise and goes on through the raise's caller. `leaves` gets what
// this raise leaves behind.
std::string RaisedStack(bool withoutAFrame, bool deferred, TLeftOver stale, TLeftOver& leaves)
{
    GetExceptionManager()->SetDeferredCallStacks(deferred);
    try {
        CallerOfTheRaise(withoutAFrame, deferred, stale);
    } catch (Exception& e) {
        TPallixExceptionInfo* info =
            TExceptionManager::CheckExceptionInfo(reinterpret_cast<NativeUInt>(e.RawHeader().StackInfo));
        if (!info) return "no information";
        const NativeUInt raisedAt = info->GetInfo().ExceptionAddress;
        leaves = TLeftOver{raisedAt, g_returnIntoTheRaiser};
        std::string text = GetContextRegisters(info->GetContext()).Rip == raisedAt ? "context" : "no context";
        TPallixBaseStackList* list = info->GetCallStack();
        if (!list || list->GetCount() == 0) return text + ", no stack";
        text += list->GetItem(0)->Location.Address == raisedAt ? ", starts at the raise" : ", starts elsewhere";
        bool caller = false;
        for (Integer i = 1; i < list->GetCount(); ++i)
            caller = caller || list->GetItem(i)->ReturnAddr == reinterpret_cast<NativeUInt>(g_returnIntoTheCaller);
        return text + (caller ? ", then the caller" : ", no caller");
    }
    return "not raised";
}

} // namespace

// A raise reaches the first-chance road with the registers it was raised
// with: its information object gets the context, and its call stack, made
// at once or from the stack copied at the raise, starts where it was raised,
// also where the raising code keeps no frame pointer (the walk then starts
// at the stack pointer instead of wherever the register points). A second
// raise from the same place, with what the first left (its address, a
// return into the raising procedure) in its caller's frame, keeps its
// caller too: those stale values are not the raise.
TEST(ExceptionRoads, ARaisedExceptionsStackStartsWhereItWasRaised)
{
    if (!IsRaiseInterpositionLinked()) GTEST_SKIP() << "raises are not interposed in this program";
    EXPECT_EXIT(
        {
            StartRoads();
            // The stack lists the service runs with; frames without debug
            // information stay listed. The symbol table names the frames a
            // raw walk finds, as it does in the program.
            EDebugExportsStart();
            ApplyAllowedRenderMethods(8);
            g_exceptionHookOptions->SetcsoShowInvalid(true);
            g_exceptionHookOptions->SetcsoShowPointers(true);
            for (bool withoutAFrame : {false, true})
                for (bool deferred : {false, true}) {
                    const std::string name = std::string(withoutAFrame ? "no frame, " : "") + (deferred ? "deferred" : "now");
                    TLeftOver first;
                    TLeftOver second;
                    Err(name + ": " + RaisedStack(withoutAFrame, deferred, TLeftOver(), first) + "\n");
                    Err(name + ", again: " + RaisedStack(withoutAFrame, deferred, first, second) + "\n");
                }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "now: context, starts at the raise, then the caller\n"
        "now, again: context, starts at the raise, then the caller\n"
        "deferred: context, starts at the raise, then the caller\n"
        "deferred, again: context, starts at the raise, then the caller\n"
        "no frame, now: context, starts at the raise, then the caller\n"
        "no frame, now, again: context, starts at the raise, then the caller\n"
        "no frame, deferred: context, starts at the raise, then the caller\n"
        "no frame, deferred, again: context, starts at the raise, then the caller\n");
}
