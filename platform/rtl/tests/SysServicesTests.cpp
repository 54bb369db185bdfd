#include "ClassesTestSupport.h"

#include "rtl/CharClass.h"
#include "rtl/SysServices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

namespace {
Int64 CounterMilliseconds()
{
    Int64 f = 0, c = 0;
    EXPECT_TRUE(QueryPerformanceFrequency(f));
    EXPECT_TRUE(QueryPerformanceCounter(c));
    return f > 0 ? c / (f / 1000) : 0;
}
} // namespace

// Both counters run on the same monotonic clock, so every tick-count
// interval lies within the performance-counter interval around it: the
// checks hold however slowly the machine runs, and no test waits on a
// fixed budget of time.
TEST(SysServices, TickCountWrapsAtThirtyTwoBits)
{
    const Cardinal base = 0xFFFFFFFFu - 1;
    const Int64 from = CounterMilliseconds();
    SetTickCountBase(base);
    const Cardinal before = GetTickCount();
    Sleep(3); // sleeps at least as long, so the counter passes the wrap
    const Cardinal after = GetTickCount();
    const Int64 to = CounterMilliseconds();
    SetTickCountBase(1000);

    const Int64 bound = to - from + 2; // +2: both readings truncate to whole milliseconds
    EXPECT_LE(Int64(Cardinal(before - base)), bound); // starts from the base given
    EXPECT_LT(after, base);                           // wrapped
    const Cardinal elapsed = after - before;          // the modular difference still measures time
    EXPECT_GE(elapsed, 3u);
    EXPECT_LE(Int64(elapsed), bound);
}

TEST(SysServices, PerformanceCounterAdvances)
{
    Int64 f = 0, a = 0, b = 0, c = 0;
    ASSERT_TRUE(QueryPerformanceFrequency(f));
    EXPECT_GT(f, 0);
    ASSERT_TRUE(QueryPerformanceCounter(a));
    Sleep(5);
    ASSERT_TRUE(QueryPerformanceCounter(b));
    EXPECT_GE((b - a) * 1000 / f, 5); // a sleep lasts at least what it was asked
    // Never backwards, and between two readings ticks pass in step with the
    // tick count read between them.
    const Cardinal t0 = GetTickCount();
    Sleep(2);
    const Cardinal t1 = GetTickCount();
    ASSERT_TRUE(QueryPerformanceCounter(c));
    EXPECT_GE(c, b);
    EXPECT_LE(Int64(t1 - t0), (c - b) * 1000 / f + 2);
}

TEST(SysServices, Identity)
{
    String computer = GetComputerName();
    EXPECT_FALSE(computer.empty());
    EXPECT_LE(computer.size(), 15u);
    EXPECT_EQ(computer.find(u'.'), String::npos);
    EXPECT_EQ(CharUpperStr(computer), computer);
    EXPECT_FALSE(GetUserName().empty());
    EXPECT_NE(GetCurrentProcessId(), 0u);

    Cardinal mine = GetCurrentThreadId();
    Cardinal other = 0;
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(mine, other);
}

TEST(SysServices, ModuleFileNameUsesAMappedDrive)
{
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(GetModuleFileName(), UTF8ToString(exe.string()));
    EXPECT_EQ(ParamStr(0), GetModuleFileName());
    EXPECT_GE(ParamCount(), 0);
    EXPECT_EQ(ParamStr(ParamCount() + 1), u"");

    DriveMapScope drives(u"P=" + UTF8ToString(exe.parent_path().string()));
    EXPECT_EQ(GetModuleFileName(), u"P:\\" + UTF8ToString(exe.filename().string()));
}

TEST(SysServices, OSErrorsAndLastError)
{
    struct Case {
        Cardinal code;
        const char16_t* message;
    };
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND, u"System Error.  Code: 2.\r\nThe system cannot find the file specified"},
        {ERROR_ACCESS_DENIED, u"System Error.  Code: 5.\r\nAccess is denied"},
        {0, u"A call to an OS function failed"},
    };
    for (const Case& c : cases) {
        try {
            RaiseLastOSError(c.code);
            ADD_FAILURE();
        } catch (const EOSError& e) {
            EXPECT_EQ(e.GetMessage(), c.message);
            EXPECT_EQ(e.GetErrorCode(), c.code);
        }
    }

    EXPECT_EQ(ErrnoToOSError(ENOENT), ERROR_FILE_NOT_FOUND);
    Cardinal odd = ErrnoToOSError(EPROTO);
    EXPECT_EQ(odd, ERROR_APPLICATION_BIT | EPROTO);
    EXPECT_FALSE(SysErrorMessage(odd).empty());

    SetLastError(ERROR_ACCESS_DENIED);
    Cardinal seen = 1;
    std::thread([&] { seen = GetLastError(); }).join();
    EXPECT_EQ(seen, 0u); // each thread has its own
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_THROW(RaiseLastOSError(), EOSError);
}

TEST(SysServices, CriticalSectionIsRecursiveAndExclusive)
{
    TCriticalSection cs;
    cs.Enter();
    EXPECT_TRUE(cs.TryEnter()); // the owner may enter again
    std::atomic<bool> otherGotIn{true};
    std::thread([&] { otherGotIn = cs.TryEnter(); }).join();
    EXPECT_FALSE(otherGotIn);
    cs.Leave();
    cs.Leave();
    std::thread([&] {
        otherGotIn = cs.TryEnter();
        if (otherGotIn) cs.Leave();
    }).join();
    EXPECT_TRUE(otherGotIn);
    EXPECT_EQ(cs.ClassName(), u"TCriticalSection");
}
