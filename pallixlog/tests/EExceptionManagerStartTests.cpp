// The exception manager's start, stop and activation: what it plugs into
// the foundation layer (entry points, panic hook, memory probes, thread
// routine wrapper, start/stop failure handler), the cross-module
// interfaces, the safe-call and raise-with-details handlers, an exception
// still pending when the manager goes, and eight threads raising at once.
#include "pallixlog/EExceptionManager.h"

#include "LoggerTestSupport.h"
#include "pallixlog/EBase.h"
#include "pallixlog/ECallStack.h"
#include "pallixlog/EMemoryMap.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EOSErrors.h"
#include "pallixlog/EThreadsManager.h"
#include "rtl/SysServices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <dlfcn.h>
#include <thread>
#include <vector>

namespace {

TPallixModuleOptions* g_exceptionManagerStartOptions = nullptr;
std::vector<TPallixExceptionInfo*> g_reported;
std::mutex g_reportedLock;

void RecordingDialog(TPallixExceptionInfo* info, bool, bool, TResponse& response)
{
    std::lock_guard<std::mutex> lock(g_reportedLock);
    g_reported.push_back(info);
    response.SendResult = 7;
}

// The manager of one test: options from a factory, the report step
// recorded; extra settings before the start.
void StartManager(void (*configure)(TPallixModuleOptions*) = nullptr)
{
    EExceptionReadersStart();
    g_exceptionManagerStartOptions = CreateChecked<TPallixModuleOptions>(u"main");
    g_exceptionManagerStartOptions->SetboUseChainedExceptions(false);
    if (configure) configure(g_exceptionManagerStartOptions);
    SetModuleOptionsFactory([](NativeUInt) { return g_exceptionManagerStartOptions; });
    EExceptionManagerInit();
    GetExceptionManager()->SetMode(emD2009);
    g_reported.clear();
    SetShowExceptionDialogProc(RecordingDialog);
}

void StopManager()
{
    SetShowExceptionDialogProc(nullptr);
    if (TExceptionManager* m = GetExceptionManager()) m->ClearThreadExceptions();
    EExceptionManagerDone();
    SetModuleOptionsFactory(nullptr);
    ResetMainModuleOptions();
    g_exceptionManagerStartOptions->Destroy();
    delete g_exceptionManagerStartOptions;
    g_exceptionManagerStartOptions = nullptr;
    EExceptionReadersStop();
}

class ManagerStart : public ::testing::Test {
protected:
    void SetUp() override { StartManager(); }
    void TearDown() override
    {
        StopManager();
        EXPECT_EQ(GetExceptionManager(), nullptr);
    }
};

// A handler in another module: counts what the manager does with it.
class CountingHandler : public IDestroyNotifyHandler {
public:
    HRESULT QueryInterface(const TGUID&, void**) override { return E_NOINTERFACE; }
    explicit CountingHandler(HRESULT answer = S_OK) : answer(answer) {}
    Integer AddRef() override { return ++refs; }
    Integer Release() override { return --refs; }
    HRESULT DestroyNotify() override
    {
        ++told;
        return answer;
    }
    HRESULT answer;
    int refs = 0;
    int told = 0;
};

TEST_F(ManagerStart, ASharedLibraryReachesTheManagerThroughTheExport)
{
    // Looked up as a library loaded later would: in the program's exports.
    using TGetPallixLog = HRESULT (*)(IDestroyNotify**);
    auto get = reinterpret_cast<TGetPallixLog>(::dlsym(RTLD_DEFAULT, "GetPallixLog"));
    ASSERT_NE(get, nullptr) << "GetPallixLog is not exported";
    IDestroyNotify* notify = nullptr;
    EXPECT_EQ(get(&notify), S_OK);
    ASSERT_NE(notify, nullptr);
    EXPECT_EQ(notify->AddRef(), -1); // the manager is not reference counted

    void* v1 = nullptr;
    void* v2 = nullptr;
    void* none = nullptr;
    EXPECT_EQ(notify->QueryInterface(IID_IDLLExceptionManagerV1, &v1), S_OK);
    EXPECT_EQ(notify->QueryInterface(IID_IDLLExceptionManagerV2, &v2), S_OK);
    EXPECT_EQ(notify->QueryInterface(TGUID{1, 2, 3, {4}}, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);

    // The logger is not active in this process: the request is declined,
    // and the answer crosses over field by field.
    EConvertError e(u"from the library");
    TManagerResponse response;
    EXPECT_EQ(static_cast<IDLLExceptionManagerV2*>(v2)->HandleObject(ObjectOfException(e), 0x1000, false, true,
                                                                      response),
              S_OK);
    EXPECT_EQ(static_cast<Cardinal>(response.SendResult), PX_NOT_HANDLED);

    // A record nobody took gives no information object, and its stack text is empty.
    auto* v1i = static_cast<IDLLExceptionManagerV1*>(v1);
    TExceptionRecord record{};
    record.ExceptionCode = 0x406D1388;
    record.NumberParameters = 4;
    TPallixExceptionInfo* info = reinterpret_cast<TPallixExceptionInfo*>(1);
    EXPECT_EQ(v1i->InfoFromRecord(record, info), S_OK);
    EXPECT_EQ(info, nullptr);
    String text = u"old";
    EXPECT_EQ(v1i->CallStackText(nullptr, text), S_OK);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(v1i->ReleaseInfoObject(nullptr), S_OK);

    // After the stop the export leaves the caller's pointer alone.
    StopManager();
    IDestroyNotify* untouched = reinterpret_cast<IDestroyNotify*>(8);
    EXPECT_EQ(get(&untouched), S_OK);
    EXPECT_EQ(untouched, reinterpret_cast<IDestroyNotify*>(8));
    StartManager();
}

TEST_F(ManagerStart, DestroyNotifyHandlersOfOtherModulesAreHeldAndToldOnce)
{
    IDestroyNotify* notify = GetExceptionManager();
    CountingHandler first, second;
    Integer index = 0;
    EXPECT_EQ(notify->RegisterDestroyNotify(&first, index), S_OK);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(notify->RegisterDestroyNotify(&second, index), S_OK);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(GetExceptionManager()->DestroyNotifySlots(), 8);
    EXPECT_EQ(first.refs, 1);
    EXPECT_EQ(notify->UnregisterDestroyNotify(0), S_OK);
    EXPECT_EQ(notify->UnregisterDestroyNotify(9), S_OK);
    EXPECT_EQ(notify->UnregisterDestroyNotify(2), S_OK);
    EXPECT_EQ(second.refs, 0); // let go at once
    StopManager();
    EXPECT_EQ(first.told, 1);
    EXPECT_EQ(second.told, 0);
    EXPECT_EQ(first.refs, 0);
    StartManager();
}

TEST_F(ManagerStart, AFailingDestroyNotifyHandlerIsRaisedAfterTheManagerIsGone)
{
    CountingHandler failing(static_cast<HRESULT>(0x80004005)), later;
    Integer index = 0;
    GetExceptionManager()->RegisterDestroyNotify(&failing, index);
    GetExceptionManager()->RegisterDestroyNotify(&later, index);
    EConvertError pending(u"held");
    ASSERT_NE(GetExceptionManager()->Info(pending, 0x1000, false, false), nullptr);
    EXPECT_THROW(EExceptionManagerDone(), EOSError);
    EXPECT_EQ(GetExceptionManager(), nullptr);
    EXPECT_EQ(later.told, 1);                         // the others are still told
    EXPECT_EQ(pending.RawHeader().StackInfo, nullptr); // and the information objects go
    EXPECT_EQ(GetPanicHook(), nullptr);               // and the foundation is ours no more
    EExceptionManagerInit();                          // the fixture ends a manager
}

TEST_F(ManagerStart, TheFoundationsEntryPointsForwardToTheManagerWhileItIsUp)
{
    const TExceptionManagerEntries* entries = GetExceptionManagerEntries();
    ASSERT_NE(entries, nullptr);
    EConvertError e(u"entry");
    TPallixExceptionInfo* info = GetExceptionManager()->Info(e, 0x1000, false, false);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(entries->LastThreadException(), info);
    // The logger is off here: a request that respects activation is declined.
    EXPECT_EQ(entries->InfoByException(e, nullptr), nullptr);
    TResponse response;
    entries->HandleInfo(info, response);
    EXPECT_EQ(response.SendResult, PX_NOT_HANDLED);
    entries->ClearThreadExceptions(0);
    EXPECT_EQ(GetExceptionManager()->ExceptionsCount(), 0);
    EXPECT_EQ(e.RawHeader().StackInfo, nullptr); // untied before its information object went
    StopManager();
    EXPECT_EQ(GetExceptionManagerEntries(), nullptr);
    StartManager();
}

bool g_previousPanicRan = false;

TEST_F(ManagerStart, ThePanicHookTakesTheProbesAwayAndChains)
{
    StopManager();
    SetPanicHook([] { g_previousPanicRan = true; });
    StartManager([](TPallixModuleOptions* o) { o->SetOptionBool(u"SlowAndSafe", false); });
    EXPECT_TRUE(MemoryMapProbesInstalled());
    EXPECT_EQ(GetPanicHook(), &ManagerPanicHook);
    ManagerPanicHook();
    EXPECT_FALSE(MemoryMapProbesInstalled());
    EXPECT_TRUE(g_previousPanicRan);
    StopManager();
    EXPECT_NE(GetPanicHook(), &ManagerPanicHook); // the previous one is back
    SetPanicHook(nullptr);
    // Slow and safe, the default, keeps the foundation's own probes.
    StartManager();
    EXPECT_FALSE(MemoryMapProbesInstalled());
}

HRESULT g_safeCallResult = 0x12345;
NativeUInt g_safeCallArgs[5] = {};
HRESULT RecordingSafeCall(NativeUInt object, NativeUInt a1, NativeUInt a2, NativeUInt a3, NativeUInt a4)
{
    const NativeUInt args[5] = {object, a1, a2, a3, a4};
    std::copy(args, args + 5, g_safeCallArgs);
    return g_safeCallResult;
}

TEST_F(ManagerStart, TheSafeCallRoutineIsHookedOnlyWhereTheRunTimeHasOne)
{
    // No routine on this platform: activation leaves the hook unset, and
    // the handler answers "unexpected" after releasing the object.
    ActivateExceptionManager(GetExceptionManager());
    EXPECT_FALSE(IsSafeCallHookInstalled());
    EConvertError e(u"turned into a result");
    TPallixExceptionInfo* info = GetExceptionManager()->Info(e, 0x1000, false, false);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(SafeCallHandler(ObjectOfException(e), 1, 2, 3, 4), static_cast<HRESULT>(0x8000FFFF));
    EXPECT_TRUE(info->GetSafeCall());
    EXPECT_EQ(info->GetExceptionObject(), 0u); // released as a safe call

    // A host with a routine: hooked unless "UseLowLevel" is off.
    SetSafeCallRoutine(RecordingSafeCall);
    g_exceptionManagerStartOptions->SetOptionBool(u"UseLowLevel", false);
    ActivateExceptionManager(GetExceptionManager());
    EXPECT_FALSE(IsSafeCallHookInstalled());
    g_exceptionManagerStartOptions->SetOptionBool(u"UseLowLevel", true);
    ActivateExceptionManager(GetExceptionManager());
    EXPECT_TRUE(IsSafeCallHookInstalled());
    EXPECT_FALSE(GetExceptionManager()->DetectSafeCall()); // the hook reports safe calls itself
    EXPECT_EQ(SafeCallHandler(0, 5, 6, 7, 8), g_safeCallResult);
    EXPECT_EQ(g_safeCallArgs[4], 8u);
    StopManager();
    EXPECT_FALSE(IsSafeCallHookInstalled());
    SetSafeCallRoutine(nullptr);
    StartManager();
}

void* g_wrapped = nullptr;
void* OtherWrapper(void* (*routine)(void*), void* parameter)
{
    g_wrapped = parameter;
    return routine(parameter);
}

TEST_F(ManagerStart, TheThreadRoutineWrapperTurnsAnEscapingExceptionIntoTheExitCode)
{
    ActivateExceptionManager(GetExceptionManager());
    auto failing = [](void*) -> void* { throw EOSError(u"Access is denied", 5); };
    EXPECT_EQ(ThreadRoutineWrapper(failing, nullptr), reinterpret_cast<void*>(5));
    auto fine = [](void* p) -> void* { return p; };
    int marker = 0;
    EXPECT_EQ(ThreadRoutineWrapper(fine, &marker), &marker);
    StopManager();

    // A wrapper that was there first keeps running the routines, and is
    // put back at the stop.
    SetThreadRoutineWrapperHook(OtherWrapper);
    StartManager();
    ActivateExceptionManager(GetExceptionManager());
    EXPECT_EQ(ThreadRoutineWrapper(fine, &marker), &marker);
    EXPECT_EQ(g_wrapped, &marker);
    StopManager();
    EXPECT_EQ(GetThreadRoutineWrapperHook(), &OtherWrapper);
    SetThreadRoutineWrapperHook(nullptr);
    StartManager();
}

TEST_F(ManagerStart, RaiseWithDetailsRaisesTheSameObjectUnlessItIsToBeHandledNow)
{
    // The logger is off in this process: handle-now only shows the message.
    std::exception_ptr shown = std::make_exception_ptr(EConvertError(u"shown only"));
    EXPECT_NO_THROW(RaiseWithDetails(shown, nullptr, 0, true, 0, u""));
    std::exception_ptr raised = std::make_exception_ptr(EConvertError(u"raised"));
    try {
        RaiseWithDetails(raised, nullptr, 42, false, 0, u"");
        FAIL() << "nothing was raised";
    } catch (EConvertError& e) {
        EXPECT_EQ(e.GetMessage(), u"raised");
        EXPECT_EQ(e.GetHelpContext(), 42);
    }
}

TEST(ManagerStartActive, RaiseWithDetailsReportsAtOnceWithTheDetails)
{
    // Activation is one-way for a process: the case runs in a child.
    EXPECT_EXIT(
        {
            MarkLoggerActivated();
            SetIsLoggerActiveInThreadHook([](Cardinal) { return true; });
            StartManager();
            bool ok = true;
            std::exception_ptr object = std::make_exception_ptr(EConvertError(u"with details"));
            try {
                RaiseWithDetails(object, reinterpret_cast<void*>(0x1000), 12, true, 0xABCD0002,
                                 u"https://example.invalid/kb/12");
            } catch (...) {
                ok = false;
            }
            ok = ok && g_reported.size() == 1;
            if (ok) {
                TPallixExceptionInfo* info = g_reported[0];
                ok = info->GetContextNumber() == 12 && info->GetURL() == u"https://example.invalid/kb/12" &&
                     info->GetBugID() == 0xABCD0002u && info->GetHandled();
            }
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ManagerStartActive, AFailingUnitStartEndsWithTheManagersReport)
{
    EXPECT_EXIT(
        {
            SetDebugOutputSink(logtest::StderrSink);
            MarkLoggerActivated();
            SetIsLoggerActiveInThreadHook([](Cardinal) { return true; });
            StartManager();
            SafeExec([] { throw EConvertError(u"the unit could not start"); }, u"Broken.Init");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(31),
        "the unit could not start\\.(.|\n)*Location:(.|\n)*Exception call stack:(.|\n)*"
        "\\(report generated by EExceptionManager\\.ExceptionInfoInitDoneErrorHandler\\)");
}

TEST(ManagerStartActive, AnExceptionPendingWhenTheManagerGoesIsShownAndEndsTheProcess)
{
    EXPECT_EXIT(
        {
            SetDebugOutputSink(logtest::StderrSink);
            StartManager();
            try {
                throw EConvertError(u"still being handled");
            } catch (const EConvertError&) {
                EExceptionManagerDone();
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(31), "EConvertError(.|\n)*still being handled");
}

// A registered thread that waits until the test lets it go.
class TWaitingThread {
public:
    TWaitingThread()
        : FThread([this] {
              GetCurrentThreadData(); // registered, as a thread of the process
              std::unique_lock<std::mutex> lock(FLock);
              FId = GetCurrentThreadId();
              FChanged.notify_all();
              FChanged.wait(lock, [this] { return FRelease; });
          })
    {
        std::unique_lock<std::mutex> lock(FLock);
        FChanged.wait(lock, [this] { return FId != 0; });
    }
    ~TWaitingThread()
    {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FRelease = true;
        }
        FChanged.notify_all();
        FThread.join();
    }
    Cardinal Id() const { return FId; }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    Cardinal FId = 0;
    bool FRelease = false;
    std::thread FThread;
};

TEST(ManagerThreaded, TheExceptionThreadsParentComesFirstAmongTheOtherThreads)
{
    EThreadsManagerStart();
    InitThreadsManager();
    {
        TWaitingThread other, exceptionThread, parent; // registered in this order
        TCheckedPtr<TPallixModuleOptions> options(CreateChecked<TPallixModuleOptions>(u"main"));
        options->SetcsoShowWindowsThreads(true);
        // The exception thread's data names its parent.
        std::unique_ptr<TPallixThreadData> data(CloneThreadData(exceptionThread.Id(), false));
        ASSERT_NE(data, nullptr);
        data->FParentID = parent.Id();
        TStackListPtr list(GetDefaultStackListClass()->Create());
        AppendThreadStacks(exceptionThread.Id(), list.get(), data.get(), true, options.get());
        std::vector<Cardinal> order;
        for (Integer i = 0; i < list->GetCount(); ++i) {
            const Cardinal thread = list->GetItem(i)->ThreadID;
            if (order.empty() || order.back() != thread) order.push_back(thread);
        }
        EXPECT_EQ(order, (std::vector<Cardinal>{parent.Id(), other.Id()}));

        // With no kind of thread asked for, nothing is appended.
        options->SetcsoShowWindowsThreads(false);
        TStackListPtr none(GetDefaultStackListClass()->Create());
        AppendThreadStacks(exceptionThread.Id(), none.get(), data.get(), true, options.get());
        EXPECT_EQ(none->GetCount(), 0);
    }
    DoneThreadsManager();
    EThreadsManagerStop();
}

TEST(ManagerThreaded, EightThreadsRaisingAtOnceKeepTheManagerConsistent)
{
    StartManager([](TPallixModuleOptions* o) {
        o->SetAutoCrashOperation(tbTerminate);
        o->SetAutoCrashNumber(3);
        o->SetAutoCrashMinutes(1);
    });
    TExceptionManager* m = GetExceptionManager();
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                EConvertError e(u"raised at once");
                TPallixExceptionInfo* info = m->Info(e, 0x1000, false, false);
                if (!info || m->GetLastThreadException() != info) {
                    ++failures;
                    continue;
                }
                if (m->Handle(info, false, false).SendResult != 7) ++failures;
                m->ExceptionObjectReleased(ObjectOfException(e), reinterpret_cast<NativeUInt>(info));
            }
            m->ClearThreadExceptions();
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(m->GetCount(), kThreads * kRounds);
    EXPECT_EQ(m->GetUCount(), kThreads * kRounds);
    EXPECT_EQ(g_reported.size(), static_cast<std::size_t>(kThreads * kRounds));
    EXPECT_EQ(m->ExceptionsCount(), 0);
    StopManager();
}

} // namespace
