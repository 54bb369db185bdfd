#include "ClassesTestSupport.h"

#include "rtl/CharClass.h"
#include "rtl/SysServices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

TEST(SysServices, TickCountWrapsAtThirtyTwoBits)
{
    SetTickCountBase(0xFFFFFFFFu - 10);
    Cardinal before = GetTickCount();
    Sleep(30);
    Cardinal after = GetTickCount();
    SetTickCountBase(1000);
    EXPECT_GE(before, 0xFFFFFFFFu - 10);
    EXPECT_LT(after, before); // wrapped
    Cardinal elapsed = after - before; // modular difference still measures time
    EXPECT_GE(elapsed, 30u);
    EXPECT_LT(elapsed, 5000u);
}

TEST(SysServices, PerformanceCounterAdvances)
{
    Int64 f = 0, a = 0, b = 0;
    ASSERT_TRUE(QueryPerformanceFrequency(f));
    ASSERT_TRUE(QueryPerformanceCounter(a));
    Sleep(5);
    ASSERT_TRUE(QueryPerformanceCounter(b));
    EXPECT_GT(f, 0);
    EXPECT_GE((b - a) * 1000 / f, 5);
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
