// The thread slots' defaults, the start wrapper and the logger's thread
// classes. The slots are process-wide, so each test installs its recorders
// and puts the slots back before it ends.
#include "pallixlog/EBase.h"
#include "rtl/SysServices.h"
#include "windows/ProcessServices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct TRecorder {
    std::mutex lock;
    std::vector<std::pair<String, Cardinal>> names;
    std::vector<std::pair<Cardinal, bool>> states;
    std::vector<Cardinal> ends;
    void Clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        names.clear();
        states.clear();
        ends.clear();
    }
} g_rec;

void RecordName(const String& name, Cardinal id)
{
    std::lock_guard<std::mutex> guard(g_rec.lock);
    g_rec.names.emplace_back(name, id);
}

void RecordState(Cardinal id, bool active)
{
    std::lock_guard<std::mutex> guard(g_rec.lock);
    g_rec.states.emplace_back(id, active);
}

void RecordEnd(Cardinal id)
{
    std::lock_guard<std::mutex> guard(g_rec.lock);
    g_rec.ends.push_back(id);
}

int g_context = 0;
void* Context() { return &g_context; }

class ThreadWrappers : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_rec.Clear();
        SetThreadNamingHook(RecordName);
        SetSetLoggerStateInThreadHook(RecordState);
        SetThreadEndHook(RecordEnd);
        SetConsoleApp(true);
    }
    void TearDown() override
    {
        SetThreadNamingHook(nullptr);
        SetSetLoggerStateInThreadHook(nullptr);
        SetThreadEndHook(nullptr);
        SetCreationContextHook(nullptr);
        SetHandleExceptionHook(nullptr);
    }
};

std::atomic<int> g_infoFreed{0};
struct Info : TObject {
    ~Info() override { ++g_infoFreed; }
};

std::atomic<Cardinal> g_funcThread{0};
Cardinal Returns42(void* parameter)
{
    g_funcThread = GetCurrentThreadId();
    return *static_cast<Cardinal*>(parameter);
}
Cardinal RaisesAccessDenied(void*) { throw EOSError(u"Access is denied", 5); }

Cardinal RunWrapped(Byte pxEnabled, Cardinal (*func)(void*), void* parameter, const String& name,
                    Cardinal* threadId = nullptr)
{
    auto* record = new TThreadRecBTEx;
    record->Func = func;
    record->Parameter = parameter;
    record->Info = new Info;
    record->Name = name;
    record->PXEnabled = pxEnabled;
    Cardinal result = 0;
    std::thread thread([&] {
        if (threadId) *threadId = GetCurrentThreadId();
        result = GetThreadStartWrapperHook() ? GetThreadStartWrapperHook()(record) : ThreadStartWrapper(record);
    });
    thread.join();
    return result;
}

} // namespace

TEST_F(ThreadWrappers, StartWrapperSetsTheStateUnlessAskedNotTo)
{
    g_infoFreed = 0;
    Cardinal value = 42, id = 0;
    EXPECT_EQ(RunWrapped(1, Returns42, &value, u"worker", &id), 42u);
    EXPECT_EQ(g_funcThread.load(), id);
    EXPECT_EQ(g_infoFreed.load(), 1);
    {
        std::lock_guard<std::mutex> guard(g_rec.lock);
        EXPECT_EQ(g_rec.states, (std::vector<std::pair<Cardinal, bool>>{{id, true}}));
        EXPECT_EQ(g_rec.ends, std::vector<Cardinal>{0});
    }
    g_rec.Clear();
    RunWrapped(0, Returns42, &value, u"");
    RunWrapped(2, Returns42, &value, u"");
    std::lock_guard<std::mutex> guard(g_rec.lock);
    ASSERT_EQ(g_rec.states.size(), 1u); // PXEnabled 2 leaves the thread's state alone
    EXPECT_FALSE(g_rec.states[0].second);
    EXPECT_EQ(g_rec.ends.size(), 2u);
    EXPECT_EQ(g_infoFreed.load(), 3);
}

TEST_F(ThreadWrappers, ExceptionEndingAThreadGivesItsExitCode)
{
    EXPECT_EQ(RunWrapped(1, RaisesAccessDenied, nullptr, u""), 5u);
    std::lock_guard<std::mutex> guard(g_rec.lock);
    EXPECT_EQ(g_rec.ends, std::vector<Cardinal>{0}); // reported even after an exception
}

namespace {

class Worker : public TThreadEx {
public:
    Worker(const String& name, bool raise) : TThreadEx(true, false, name), raise_(raise) {}

protected:
    void Execute() override
    {
        TThreadEx::Execute();
        if (raise_) throw EOSError(u"Access is denied", 5);
        SetReturnValue(3);
    }

private:
    bool raise_;
};

} // namespace

TEST_F(ThreadWrappers, ThreadExNamesItselfAndReportsItsEnd)
{
    SetCreationContextHook(Context);
    Cardinal id = 0;
    {
        Worker unnamed(u"", false);
        EXPECT_EQ(unnamed.GetThreadCaller(), &g_context);
        unnamed.Start();
        id = unnamed.GetThreadID();
        EXPECT_EQ(unnamed.WaitFor(), 3);
    }
    std::lock_guard<std::mutex> guard(g_rec.lock);
    ASSERT_EQ(g_rec.names.size(), 1u);
    EXPECT_EQ(g_rec.names[0].first, u"C30C8261-2B6E-484A-A4B1-1B81CC235AFB");
    EXPECT_EQ(g_rec.names[0].second, Cardinal(-2));
    EXPECT_EQ(g_rec.states, (std::vector<std::pair<Cardinal, bool>>{{0, false}}));
    EXPECT_EQ(g_rec.ends, std::vector<Cardinal>{id}); // from the destructor
}

TEST_F(ThreadWrappers, ThreadExHandsItsFatalExceptionToTheLogger)
{
    Worker failing(u"failing", true);
    failing.Start();
    EXPECT_EQ(failing.WaitFor(), 5); // an OS error's code
    Worker kept(u"kept", true);
    kept.SetAutoHandle(false);
    kept.Start();
    EXPECT_EQ(kept.WaitFor(), 0);
    EXPECT_TRUE(kept.GetFatalException() != nullptr);
    std::lock_guard<std::mutex> guard(g_rec.lock);
    EXPECT_EQ(g_rec.names[0].first, u"failing");
}

TEST_F(ThreadWrappers, AnonymousThreadRunsItsProcedureAndFreesItself)
{
    SetCreationContextHook(Context);
    std::atomic<bool> ran{false};
    std::atomic<bool> ended{false};
    TThreadEx* thread = TThreadEx::CreateAnonymousThread([&] { ran = true; }, u"anon", true);
    EXPECT_EQ(thread->GetThreadCaller(), &g_context);
    EXPECT_TRUE(thread->GetFreeOnTerminate());
    thread->OnTerminate = [&](TObject*) { ended = true; };
    thread->Start();
    for (int i = 0; i < 5000; ++i) {
        {
            std::lock_guard<std::mutex> guard(g_rec.lock);
            if (!g_rec.ends.empty()) break;
        }
        Sleep(1);
    }
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(ended.load());
    std::lock_guard<std::mutex> guard(g_rec.lock);
    EXPECT_EQ(g_rec.names.at(0).first, u"anon");
    EXPECT_EQ(g_rec.states, (std::vector<std::pair<Cardinal, bool>>{{0, true}}));
    EXPECT_EQ(g_rec.ends.size(), 1u); // the destructor, run by the thread itself
}

TEST_F(ThreadWrappers, NamingWithoutTheSlotNamesTheCallingThreadForADebugger)
{
    SetThreadNamingHook(nullptr);
    // No debugger is attached, so the name stays what it was.
    String before = GetOSThreadName(GetCurrentThreadId());
    NameThread(u"renamed", Cardinal(-1));
    EXPECT_EQ(GetOSThreadName(GetCurrentThreadId()), before);
    EXPECT_TRUE(SetOSThreadName(GetCurrentThreadId(), u"a-very-long-thread-name"));
    EXPECT_EQ(GetOSThreadName(GetCurrentThreadId()), u"a-very-long-thr");
    SetOSThreadName(GetCurrentThreadId(), before);
}
