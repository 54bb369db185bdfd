// The threads registry: records, naming, descriptions, logger state, purge,
// shutdown, and the thread-details export. Suites whose names end in
// "Threaded" start threads.
#include "pallixlog/EThreadsManager.h"

#include "LoggerTestSupport.h"
#include "pallixlog/ELowLevel.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/ProcessServices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <linux/futex.h>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace logtest;

namespace {

class ThreadsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        EThreadsManagerStart();
        InitThreadsManager();
        mainName_ = GetOSThreadName(GetCurrentThreadId());
    }
    void TearDown() override
    {
        DoneThreadsManager();
        EThreadsManagerStop();
        SetDefaultThreadState(dtsDisabled);
        SetSymbolNameTransformHook(nullptr);
        SetThreadModuleHook(nullptr);
        SetThreadAddressNameHook(nullptr);
        SetOSThreadName(GetCurrentThreadId(), u"pallixlog_tests");
    }
    static int CountEntries(Cardinal id)
    {
        int n = 0;
        TThreadsManager* m = GetThreadsManager();
        for (Integer i = 0; i < m->GetCount(); ++i) n += m->GetThread(i)->FTID == id;
        return n;
    }
    String mainName_;
};

class ThreadsRegistry : public ThreadsFixture {};
class ThreadsRegistryThreaded : public ThreadsFixture {};
class ThreadDetails : public ThreadsFixture {};

// A thread that waits until released, so that it can be registered from
// outside while it runs and then end.
// It runs then() once released.
class ThreadsManagerTParkedThread {
public:
    explicit ThreadsManagerTParkedThread(std::function<void()> then = {})
        : FThen(std::move(then)), FThread([this] {
              {
                  std::unique_lock<std::mutex> lock(FLock);
                  FId = GetCurrentThreadId();
                  FReady.notify_all();
                  FReady.wait(lock, [this] { return FRelease; });
              }
              if (FThen) FThen();
          })
    {
        std::unique_lock<std::mutex> lock(FLock);
        FReady.wait(lock, [this] { return FId != 0; });
    }
    ~ThreadsManagerTParkedThread() { End(); }
    Cardinal Id() const { return FId; }
    void End()
    {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FRelease = true;
        }
        FReady.notify_all();
        if (FThread.joinable()) FThread.join();
    }

private:
    std::mutex FLock;
    std::condition_variable FReady;
    Cardinal FId = 0;
    bool FRelease = false;
    std::function<void()> FThen;
    std::thread FThread;
};

} // namespace

TEST_F(ThreadsRegistry, MainThreadIsRegisteredNamedAndActive)
{
    TPallixThreadData* main = GetThreadsManager()->_ThreadData(MainThreadID(), nullptr, true);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->FName, u"Main thread");
    EXPECT_EQ(main->GetKind(), tkBeginThread);
    EXPECT_TRUE(main->IsMainThread() && main->IsRTLThread());
    EXPECT_EQ(main->ThreadIDStr(), u"MAIN");
    EXPECT_TRUE(IsThreadLoggingActive(0));
    EXPECT_TRUE(IsLoggerActiveInThread(MainThreadID())); // through the chained slot
    EXPECT_EQ(mainName_, u"Main thread");
    EXPECT_EQ(GetCurrentThreadData(), main); // cached
    EXPECT_EQ(main->FHandle->ThreadId, MainThreadID());
}

TEST_F(ThreadsRegistry, NamingWithTheMarkerKeepsTheNameFromTools)
{
    NameRegisteredThread(u"Renamed", 0);
    EXPECT_EQ(GetCurrentThreadData()->FName, u"Renamed");
    EXPECT_EQ(GetOSThreadName(GetCurrentThreadId()), u"Renamed");
    NameRegisteredThread(UnnamedThreadMarker, Cardinal(-2));
    EXPECT_EQ(GetCurrentThreadData()->FName, UnnamedThreadMarker);
    EXPECT_EQ(GetCurrentThreadData()->GetKind(), tkTThread); // -2: a thread object naming itself
    EXPECT_EQ(GetOSThreadName(GetCurrentThreadId()), u"Renamed");
}

TEST_F(ThreadsRegistry, DescriptionsAndIdTexts)
{
    TPallixThreadData data(0x1234, 7, 0, 0, 0, nullptr);
    data.FCallerAddress = 0xABCDEF;
    EXPECT_EQ(data.Describe(false),
              u"[Unnamed thread] Kind: CreateThread; Thread function: [$00001234]; Thread caller: [$00ABCDEF]");
    struct {
        const Char* function;
        const Char* shown;
    } cases[] = {
        {u"  [Module.so] Unit.Proc(a, b) ", u"Unit.Proc"},
        {u"Unit.Proc", u"Unit.Proc"},
        {u"?Mangled@@YAXXZ (x)", u"?Mangled@@YAXXZ (x)"},
        {u"[only] ", u""},
    };
    for (const auto& c : cases) {
        data.FRealStartingFunction = c.function;
        EXPECT_EQ(data.Describe(false), u"[Unnamed thread] Kind: CreateThread; Thread function: " + String(c.shown) +
                                            u"; Thread caller: [$00ABCDEF]")
            << StringToUTF8(c.function);
    }
    data.FKind = tkTThread;
    data.FRealStartingFunction = u"?Raw";
    SetSymbolNameTransformHook([](const String& s) { return u"<" + s + u">"; });
    EXPECT_EQ(data.Describe(true),
              u"<[Unnamed thread]> Kind: <TThread>; Thread function: ?Raw; Thread caller: <[$00ABCDEF]>");

    // The module hook decides whether the name is decorated.
    data.FName = u"[Unnamed thread] Kind: TThread";
    data.FShortDescr = u"Short";
    EXPECT_EQ(data.ThreadIDStr(), u"[Unnamed thread] Kind: TThread (Short)");
    SetThreadModuleHook([](NativeUInt) { return true; });
    EXPECT_EQ(data.ThreadIDStr(), data.Describe(true) + u" (Short)");
    data.FName = u"Worker";
    EXPECT_EQ(data.ThreadIDStr(), u"<Worker> (Short)");
}

TEST_F(ThreadsRegistry, StateLastExceptionSnapshotAndClone)
{
    TThreadsManager* m = GetThreadsManager();
    Cardinal unknown = 0x7FFFFFF0;
    for (TPallixLogThreadState state : {dtsDisabled, dtsEnabled, dtsRTLEnabled}) {
        SetDefaultThreadState(state);
        EXPECT_EQ(m->IsPallixLogActiveInThread(unknown), state == dtsEnabled);
    }
    EXPECT_EQ(m->_ThreadData(unknown), nullptr); // no such thread: nothing registered
    EXPECT_EQ(CountEntries(unknown), 0);

    SetThreadLoggingState(0, false);
    EXPECT_FALSE(IsThreadLoggingActive(0));
    EXPECT_TRUE(GetCurrentThreadData()->FDisabledInThread);
    SetThreadLoggingState(0, true);
    EXPECT_TRUE(IsThreadLoggingActive(0));

    int a = 0, b = 0;
    TPallixThreadData* own = GetCurrentThreadData();
    own->FLastException.store(&a);
    ClearThreadLastException(GetCurrentThreadId(), &b); // a newer one is never lost
    EXPECT_EQ(own->FLastException.load(), &a);
    ClearThreadLastException(GetCurrentThreadId(), &a);
    EXPECT_EQ(own->FLastException.load(), nullptr);

    std::unique_ptr<TPallixThreadDataList> snapshot(GetThreadsSnapshot());
    ASSERT_EQ(snapshot->Count(), m->GetCount());
    TPallixThreadData* copy = snapshot->ThreadData(MainThreadID());
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->FCloned);
    EXPECT_EQ(copy->FName, u"Main thread");
    EXPECT_NE(copy->FHandle, own->FHandle); // its own handle
    std::unique_ptr<TPallixThreadData> external(CloneThreadData(unknown, true));
    EXPECT_TRUE(external->FExternalThread);
    EXPECT_EQ(external->FHandle, nullptr);
    EXPECT_EQ(CloneThreadData(unknown, false), nullptr);
}

TEST_F(ThreadsRegistryThreaded, ThreadLayerHandlesTellAReusedIdFromItsThread)
{
    ThreadsManagerTParkedThread parked;
    HTHREAD handle = OpenThread(THREAD_SYNCHRONIZE_QUERY_SUSPEND, false, parked.Id());
    ASSERT_NE(handle, nullptr);
    TThreadHandle older{parked.Id(), handle->StartTime + 1}; // same id, another thread
    Cardinal code = 0;
    EXPECT_TRUE(GetExitCodeThread(handle, code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_TRUE(GetExitCodeThread(&older, code));
    EXPECT_NE(code, STILL_ACTIVE);
    EXPECT_NE(GetThreadPriority(handle), Integer(THREAD_PRIORITY_ERROR_RETURN));
    parked.End();
    EXPECT_TRUE(GetExitCodeThread(handle, code));
    EXPECT_NE(code, STILL_ACTIVE);
    EXPECT_EQ(GetThreadPriority(handle), Integer(THREAD_PRIORITY_ERROR_RETURN));
    EXPECT_EQ(OpenThread(THREAD_SYNCHRONIZE_QUERY_SUSPEND, false, parked.Id()), nullptr);
    CloseThreadHandle(handle);
}

namespace {

// The cell the kernel clears, waking its waiter, when the main thread ends
// (as it clears a thread's own cell for a join), and the main thread's
// handle.
int g_mainThreadCell = 0;
HTHREAD g_mainThreadHandle = nullptr;

// Waits for the main thread's end, then answers in the exit code which of
// the thread layer's answers took it for running.
void* JudgeTheEndedMainThread(void*)
{
    for (int seen; (seen = __atomic_load_n(&g_mainThreadCell, __ATOMIC_ACQUIRE)) != 0;)
        ::syscall(SYS_futex, &g_mainThreadCell, FUTEX_WAIT, seen, nullptr, nullptr, 0);
    const Cardinal id = g_mainThreadHandle->ThreadId;
    int wrong = 0;
    const std::string task = "/proc/self/task/" + std::to_string(id);
    if (::access(task.c_str(), F_OK) != 0) wrong |= 1; // not the case under test
    Cardinal code = 0;
    if (!GetExitCodeThread(g_mainThreadHandle, code) || code == STILL_ACTIVE) wrong |= 2;
    if (GetThreadPriority(g_mainThreadHandle) != Integer(THREAD_PRIORITY_ERROR_RETURN)) wrong |= 4;
    if (OpenThread(THREAD_SYNCHRONIZE_QUERY_SUSPEND, false, id) != nullptr) wrong |= 8;
    std::fprintf(stderr, "listed %d, active %d, priority %d, opened %d\n", !(wrong & 1), !!(wrong & 2),
                 !!(wrong & 4), !!(wrong & 8));
    std::_Exit(wrong);
}

} // namespace

// The kernel lists an ended thread's task until it has reaped it, a moment
// that can outlast a join of the thread; a main thread that has ended stays
// listed (a zombie) as long as its process lives, which holds that moment
// open. Its handle, and its id, tell that it ended all the same.
TEST_F(ThreadsRegistryThreaded, AThreadTheKernelStillListsAfterItsEndIsNotActive)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            g_mainThreadHandle = DuplicateCurrentThreadHandle();
            g_mainThreadCell = static_cast<int>(GetCurrentThreadId());
            ::syscall(SYS_set_tid_address, &g_mainThreadCell);
            pthread_t judge{};
            if (pthread_create(&judge, nullptr, JudgeTheEndedMainThread, nullptr) != 0) std::_Exit(100);
            // Only this thread ends, and without unwinding: the judge ends
            // the process.
            for (;;) ::syscall(SYS_exit, 0);
        },
        ::testing::ExitedWithCode(0), "listed 1, active 0, priority 0, opened 0");
}

TEST_F(ThreadsRegistryThreaded, ReusedIdDropsTheStaleEntry)
{
    TThreadsManager* m = GetThreadsManager();
    int entries = -1;
    std::uint64_t startSeen = 0;
    ThreadsManagerTParkedThread worker([&] {
        TPallixThreadData* own = GetCurrentThreadData();
        entries = CountEntries(GetCurrentThreadId());
        startSeen = own && own->FHandle ? own->FHandle->StartTime : 0;
    });
    // Registered from outside, then made to look like the record of an
    // earlier thread that had the same id.
    TPallixThreadData* stale = m->_ThreadData(worker.Id());
    ASSERT_NE(stale, nullptr);
    std::uint64_t realStart = stale->FHandle->StartTime;
    stale->FHandle->StartTime = realStart + 1;
    worker.End();
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(startSeen, realStart);
}

TEST_F(ThreadsRegistryThreaded, PurgeDropsDeadThreadsAtMostOncePerSecond)
{
    TThreadsManager* m = GetThreadsManager();
    auto registerDead = [m] {
        ThreadsManagerTParkedThread parked;
        EXPECT_NE(m->_ThreadData(parked.Id()), nullptr);
        parked.End();
        return parked.Id();
    };
    // The purges' clock moves only when the test moves it: starting and
    // ending a thread, or any pause between two lines, can take longer than
    // the window on a loaded machine.
    static std::atomic<Cardinal> purgeNow{100000};
    purgeNow = 100000;
    SetThreadsPurgeClock([] { return purgeNow.load(); });
    struct TRealPurgeClockAfter {
        ~TRealPurgeClockAfter() { SetThreadsPurgeClock(nullptr); }
    } realClockAfter;
    Cardinal first = registerDead();
    m->Purge(0);
    EXPECT_EQ(CountEntries(first), 0);
    Cardinal second = registerDead();
    purgeNow = 100999;
    m->Purge(0); // within 1000 ms: only the caller's own id
    EXPECT_EQ(CountEntries(second), 1);
    purgeNow = 101000;
    m->Purge(0);
    EXPECT_EQ(CountEntries(second), 0);
    EXPECT_EQ(CountEntries(MainThreadID()), 1);

    Cardinal third = registerDead();
    m->Purge(third);
    EXPECT_EQ(CountEntries(third), 0);
    Cardinal fourth = registerDead();
    PurgeDeadThreads();
    EXPECT_EQ(CountEntries(fourth), 0);
    EXPECT_EQ(CountEntries(MainThreadID()), 1);
}

TEST_F(ThreadsRegistryThreaded, TwoThreadsRegisteringOneIdShareOneRecord)
{
    TThreadsManager* m = GetThreadsManager();
    ThreadsManagerTParkedThread target;
    for (int round = 0; round < 200; ++round) {
        m->RemoveThread(target.Id());
        std::atomic<int> ready{0};
        TPallixThreadData* got[2] = {nullptr, nullptr};
        auto ask = [&](int i) {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            got[i] = m->_ThreadData(target.Id());
        };
        std::thread a(ask, 0), b(ask, 1);
        a.join();
        b.join();
        ASSERT_NE(got[0], nullptr);
        ASSERT_EQ(got[0], got[1]) << "round " << round;
        ASSERT_EQ(CountEntries(target.Id()), 1) << "round " << round;
    }
}

namespace {

std::atomic<bool> g_releaseHolder{false};
std::atomic<bool> g_holderHasLock{false};

Cardinal HoldGlobalLock(void*)
{
    EnterGlobalLock();
    g_holderHasLock = true;
    while (!g_releaseHolder.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    LeaveGlobalLock();
    return 0;
}

std::atomic<Cardinal> g_seenId{0};
String g_seenName;
bool g_seenActive = true;
Cardinal RecordsItself(void*)
{
    TPallixThreadData* own = GetCurrentThreadData();
    g_seenId = GetCurrentThreadId();
    g_seenName = own ? own->FName : String(u"<none>");
    g_seenActive = IsLoggerActiveInThread(0);
    return 5;
}

} // namespace

TEST_F(ThreadsRegistryThreaded, RuntimeThreadsAreRegisteredNamedAndForgotten)
{
    pthread_t thread = BeginThread(nullptr, 0, RecordsItself, nullptr, 0, nullptr, false, String());
    ASSERT_NE(thread, pthread_t{});
    void* result = nullptr;
    pthread_join(thread, &result);
    EXPECT_EQ(reinterpret_cast<NativeUInt>(result), 5u);
    // No name and the flag off: the generated description, logger off.
    EXPECT_EQ(g_seenName.rfind(u"[Unnamed thread] Kind: BeginThread; Thread function: [$", 0), 0u);
    EXPECT_NE(g_seenName.find(u"; Thread caller: "), String::npos);
    EXPECT_FALSE(g_seenActive);
    EXPECT_EQ(CountEntries(g_seenId), 0); // gone with its thread

    thread = BeginThread(nullptr, 0, RecordsItself, nullptr, 0, nullptr, true, u"Worker");
    pthread_join(thread, nullptr);
    EXPECT_EQ(g_seenName, u"Worker");
    EXPECT_TRUE(g_seenActive);
}

TEST_F(ThreadsRegistryThreaded, ShutdownCompletesWhileAThreadHoldsALoggerLock)
{
    DebugCapture capture;
    g_releaseHolder = false;
    g_holderHasLock = false;
    pthread_t holder = BeginThread(nullptr, 0, HoldGlobalLock, nullptr, 0, nullptr, true, u"Holder");
    ASSERT_NE(holder, pthread_t{});
    while (!g_holderHasLock.load()) std::this_thread::yield();
    Cardinal holderId = 0;
    {
        std::unique_ptr<TPallixThreadDataList> snapshot(GetThreadsSnapshot());
        for (Integer i = 0; i < snapshot->Count(); ++i)
            if (snapshot->GetItem(i)->FName == u"Holder") holderId = snapshot->GetItem(i)->FTID;
    }
    ASSERT_NE(holderId, 0u);
    DoneThreadsManager(); // must not wait for, nor end, the holder
    EXPECT_EQ(GetThreadsManager(), nullptr);
    bool noted = false;
    for (const String& line : capture.Lines())
        noted = noted || line == u"KillThreads: thread " + IntToStr(Int64(holderId)) + u" left running (Holder)";
    EXPECT_TRUE(noted);
    g_releaseHolder = true;
    pthread_join(holder, nullptr);
}

// --- the thread-details export ------------------------------------------------

namespace {

std::string ThreadsManagerTempName()
{
    static int counter = 0;
    return "/tmp/kvx-threaddetails-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

std::string ThreadsManagerReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Utf16Lines(std::initializer_list<const char*> lines)
{
    std::string bytes = "\xFF\xFE";
    for (const char* line : lines) {
        for (const char* p = line; *p; ++p) bytes += std::string{*p, 0};
        bytes += std::string("\r\0\n\0", 4);
    }
    return bytes;
}

} // namespace

TEST_F(ThreadDetails, FileForUnregisteredAndRegisteredThreads)
{
    std::string path = ThreadsManagerTempName();
    String argument = UTF8ToString(path) + u"\r\n4000000000";
    EXPECT_EQ(_462EE689226340EAA982C5E8307B3F9E(argument.data()), 0u);
    EXPECT_EQ(ThreadsManagerReadAll(path), Utf16Lines({"0", "1", "", "", "", "4000000000"}));
    EXPECT_EQ(argument, UTF8ToString(path) + u"\r\n4000000000"); // the caller's text is left alone

    std::string main = std::to_string(MainThreadID());
    argument = UTF8ToString(path) + u"\n\r\n" + UTF8ToString(main);
    EXPECT_EQ(_462EE689226340EAA982C5E8307B3F9E(argument.data()), 0u);
    EXPECT_EQ(ThreadsManagerReadAll(path), Utf16Lines({"0", "2", "", "Main thread", "", main.c_str()}));
    std::remove(path.c_str());
}

TEST_F(ThreadDetails, ArgumentParsing)
{
    struct {
        const Char* text;
        bool ok;
        const Char* file;
        Cardinal id;
    } cases[] = {
        {u"C:\\out.txt\r\n12", true, u"C:\\out.txt", 12},
        {u"f\r\r\n\n 34 ", true, u"f", 34},
        {u"\r\n7", true, u"", 7},
        {u"no line break 12", false, u"", 0},
        {u"f\r\n", false, u"", 0},
        {u"f\r\n12x", false, u"", 0},
        {u"f\r\n-1", false, u"", 0},
        {u"f\r\n4294967296", false, u"", 0},
    };
    for (const auto& c : cases) {
        String file;
        Cardinal id = 99;
        EXPECT_EQ(ParseThreadDetailsArgument(c.text, file, id), c.ok) << StringToUTF8(c.text);
        if (c.ok) {
            EXPECT_EQ(file, c.file);
            EXPECT_EQ(id, c.id);
        }
    }
    // Only the first 32,768 characters count: a line break after them is
    // not seen, and no file is written.
    String longText(ThreadDetailsMaxChars, u'a');
    std::string path = ThreadsManagerTempName();
    String argument = longText + u"\r\n1";
    String file;
    Cardinal id = 0;
    EXPECT_FALSE(ParseThreadDetailsArgument(argument.c_str(), file, id));
    String withPath = UTF8ToString(path) + String(ThreadDetailsMaxChars, u' ') + u"\r\n1";
    EXPECT_EQ(_462EE689226340EAA982C5E8307B3F9E(withPath.data()), 1u);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // A file that cannot be created is skipped.
    String unwritable = u"/nonexistent-dir-kvx/x\r\n1";
    EXPECT_EQ(_462EE689226340EAA982C5E8307B3F9E(unwritable.data()), 0u);
}
