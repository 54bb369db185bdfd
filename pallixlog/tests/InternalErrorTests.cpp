// Internal errors, the switches and panic mode. Both end or change the
// process for good, so they run in child processes.
#include "LoggerTestSupport.h"

#include "pallixlog/EBase.h"
#include "rtl/SysServices.h"
#include "windows/MemoryManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <sys/mman.h>
#include <thread>

using namespace logtest;

TEST(Switches, EnabledOnlyAfterActivation)
{
    EXPECT_TRUE(IsLoggerActivated() == false);
    EXPECT_FALSE(IsLoggerEnabled());
    EXPECT_FALSE(IsLoggerActiveInCurrentThread());
    EXPECT_EXIT(
        {
            MarkLoggerActivated();
            bool ok = IsLoggerEnabled();
            SetIsLoggerActiveInThreadHook([](Cardinal id) { return id == 0; });
            ok = ok && IsLoggerActiveInCurrentThread();
            SetLoggerEnabled(false);
            ok = ok && !IsLoggerActiveInCurrentThread();
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(InternalError, ReportsItsContextAndTerminates)
{
    EXPECT_EXIT(
        {
            SetDebugOutputSink(StderrSink);
            SetInternalErrorHook(nullptr);
            SetThreadErrorObject(nullptr, reinterpret_cast<void*>(0xABCD));
            SetLastError(1234);
            ReportInternalError(u"Stage 7", u"Lost track");
        },
        ::testing::ExitedWithCode(0x1F),
        "^PanicModeOn: FATAL PROBLEM\n"
        "\\[WARNING\\] PallixLog internal error\nStage 7\nLost track\n0000ABCD\n00000000\n1234\n-none-\n-none-\n$");
}

namespace {

struct InternalErrorTSeen {
    String Stage;
    Cardinal LastError;
    void* Address;
};
InternalErrorTSeen g_internalErrorSeen;

void RecordingErrorHook(const String& stage, const String&, Cardinal lastError, void*, void*, void* address, void*)
{
    g_internalErrorSeen = {stage, lastError, address};
}

void ThrowingTerminate(Cardinal code) { throw TTerminated{code}; }

} // namespace

TEST(InternalError, TheSlotSeesTheThreadContextWhichIsThenCleared)
{
    // The current exception is reported by class and message.
    EXPECT_EXIT(
        {
            SetDebugOutputSink(StderrSink);
            SetInternalErrorHook(RecordingErrorHook);
            SetTerminateHandler(ThrowingTerminate);
            SetThreadErrorObject(nullptr, reinterpret_cast<void*>(0x1000));
            bool ok = false;
            try {
                try {
                    throw EConvertError(u"cannot convert");
                } catch (...) {
                    SetLastError(5);
                    ReportInternalError(u"S", u"M");
                }
            } catch (const TTerminated& t) {
                ok = t.Code == 0x8007001F && g_internalErrorSeen.Stage == u"S" && g_internalErrorSeen.LastError == 5 &&
                     g_internalErrorSeen.Address == reinterpret_cast<void*>(0x1000) &&
                     GetThreadErrorContext().Address == nullptr && !IsLoggerEnabled();
            }
            std::fprintf(stderr, ok ? "context ok\n" : "context wrong\n");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "EConvertError\ncannot convert\ncontext ok");
}

namespace {

void PrintBoxesAndExit(Cardinal code)
{
    for (const TMessageBoxCall& box : RecordedMessageBoxes())
        std::fprintf(stderr, "box <%s> %X\n", StringToUTF8(box.Caption).c_str(), box.Flags);
    std::fprintf(stderr, "exit %X\n", code);
}

} // namespace

TEST(InternalError, DefaultTextIsShownAndTheProcessEnds)
{
    EXPECT_EXIT(
        {
            SetDebugOutputSink(StderrSink);
            SetConsoleApp(false);
            SetInternalErrorHook(ShowInternalErrorAndTerminate);
            SetTerminateHandler(PrintBoxesAndExit);
            ReportInternalError(u"Stage", u"Message");
        },
        ::testing::ExitedWithCode(0x1F),
        "PallixLog have encountered an internal error:\r\nPallixLog version: 7.1.1.0\r\n.*"
        "Stage/code: Stage\r\nMessage: Message\r\n.*GetLastError: .*"
        "box <PallixLog internal error> 242010\nexit 8007001F");
}

TEST(PanicMode, TurnsOnOnceAcrossThreads)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<int> banners{0};
            static std::atomic<int> hooks{0};
            SetDebugOutputSink([](const Char* text) {
                if (String(text) == u"PanicModeOn: FATAL PROBLEM") ++banners;
            });
            SetPanicHook([] { ++hooks; });
            MarkLoggerActivated();
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i)
                threads.emplace_back([&] {
                    while (!go.load()) {
                    }
                    PanicModeOn();
                });
            go.store(true);
            for (std::thread& t : threads) t.join();
            bool ok = banners.load() == 1 && hooks.load() == 1 && IsPanicMode() && IsLoggerShuttingDown() &&
                      !IsLoggerEnabled();
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(PanicMode, EmergencyHeapLeavesForeignBlocksAlone)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto fail = [](int code) { std::_Exit(code); };
            // a block of the manager in force before panic mode
            auto* before = static_cast<char*>(GetMem(64));
            std::memset(before, 'a', 64);
            PanicModeOn();

            auto* block = static_cast<Byte*>(GetMem(40));
            Cardinal marker;
            std::memcpy(&marker, block - 16, 4);
            if (marker != PANIC_BLOCK_MARKER) fail(2);
            for (int i = 0; i < 40; ++i)
                if (block[i] != 0) fail(3);
            std::memset(block, 'b', 40);
            block = static_cast<Byte*>(ReallocMem(block, 10000)); // grows and keeps the marker
            std::memcpy(&marker, block - 16, 4);
            if (marker != PANIC_BLOCK_MARKER || block[39] != 'b') fail(4);
            if (FreeMem(block) != 0) fail(5);

            // freeing a foreign block does nothing; resizing copies it
            if (FreeMem(before) != 0) fail(6);
            if (before[63] != 'a') fail(7);
            auto* moved = static_cast<char*>(ReallocMem(before, 64));
            if (moved == before || std::memcmp(moved, before, 64) != 0) fail(8);
            if (FreeMem(reinterpret_cast<void*>(100)) != 0 || RegisterExpectedMemoryLeak(moved)) fail(9);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(PanicMode, ResizingAForeignBlockKeepsTheReadablePart)
{
    // The block sits 32 bytes before unreadable memory; a resize to more
    // than that still carries the 32 bytes over instead of losing them.
    EXPECT_EXIT(
        {
            long page = ::sysconf(_SC_PAGESIZE);
            auto* pages = static_cast<char*>(
                ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            ::mprotect(pages + page, page, PROT_NONE);
            char* foreign = pages + page - 32;
            std::memset(foreign, 'z', 32);
            PanicModeOn();
            auto* moved = static_cast<char*>(ReallocMem(foreign, 4096));
            if (!moved) std::_Exit(2);
            for (int i = 0; i < 32; ++i)
                if (moved[i] != 'z') std::_Exit(3);
            for (int i = 32; i < 4096; ++i)
                if (moved[i] != 0) std::_Exit(4);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
