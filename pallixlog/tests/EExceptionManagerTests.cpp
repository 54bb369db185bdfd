// The exception manager: the handling gate and its responses, ignored OS
// codes, processing failures, the filters, the automatic-crash ring, the
// chain of unprocessed exceptions, the release of caught exceptions and
// the destroy notifications. Stacks are not walked here (no context, no
// deferred copy), so that each case runs in microseconds.
#include "pallixlog/EExceptionManager.h"

#include "LoggerTestSupport.h"
#include "pallixlog/EBase.h"
#include "pallixlog/EExceptionHook.h"
#include "pallixlog/EFilters.h"
#include "pallixlog/EModules.h"
#include "rtl/DateUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TPallixModuleOptions* g_exceptionManagerOptions = nullptr;

struct TDialogCall {
    TPallixExceptionInfo* Info;
    bool Force;
    bool AutoCrash;
    bool Handled;
};
std::vector<TDialogCall> g_calls;
// What the report step does after recording the call.
enum class TDialogAction { Answer, Abort, OSError };
TDialogAction g_action = TDialogAction::Answer;

void ExceptionManagerRecordingDialog(TPallixExceptionInfo* info, bool force, bool autoCrash, TResponse& response)
{
    g_calls.push_back({info, force, autoCrash, info->GetHandled()});
    switch (g_action) {
    case TDialogAction::Abort: throw EAbort(u"cancelled by the user");
    case TDialogAction::OSError: throw EOSError(u"Access denied", 5);
    case TDialogAction::Answer: response.SendResult = 7; break;
    }
}

TDateTime g_now = 0;
TDateTime TestClock() { return g_now; }

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EExceptionReadersStart();
        g_exceptionManagerOptions = CreateChecked<TPallixModuleOptions>(u"main");
        g_exceptionManagerOptions->SetboUseChainedExceptions(false);
        SetModuleOptionsFactory([](NativeUInt) { return g_exceptionManagerOptions; });
        EExceptionManagerInit();
        manager_ = GetExceptionManager();
        ASSERT_NE(manager_, nullptr);
        manager_->SetMode(emD2009);
        g_calls.clear();
        g_action = TDialogAction::Answer;
        SetShowExceptionDialogProc(ExceptionManagerRecordingDialog);
    }
    void TearDown() override
    {
        SetShowExceptionDialogProc(nullptr);
        SetExceptionClock(nullptr);
        manager_->ClearThreadExceptions();
        EXPECT_EQ(manager_->ExceptionsCount(), 0);
        EExceptionManagerDone();
        EXPECT_EQ(GetExceptionManager(), nullptr);
        SetModuleOptionsFactory(nullptr);
        ResetMainModuleOptions();
        g_exceptionManagerOptions->Destroy();
        delete g_exceptionManagerOptions;
        g_exceptionManagerOptions = nullptr;
        EExceptionReadersStop();
    }
    TPallixExceptionInfo* InfoOf(Exception& e) { return manager_->Info(e, 0x1000, false, false); }
    // The exception object goes away as a release hook reports it: with the
    // information object tied to it.
    void Release(Exception& e)
    {
        const NativeUInt object = ObjectOfException(e);
        TPallixExceptionInfo* tied = manager_->FindAssociatedInfo(object);
        manager_->ExceptionObjectReleased(object, tied ? reinterpret_cast<NativeUInt>(tied) : pxrReleased);
    }

    TExceptionManager* manager_ = nullptr;
};

TEST_F(ManagerTest, EveryFormAnswersNotHandledWhileTheLoggerIsInactive)
{
    // The logger is never activated in this process: a request that
    // respects activation is declined before anything is built.
    EConvertError e(u"bad");
    TExceptionRecord record{};
    record.ExceptionCode = 0xC0000005;
    TExceptionPointers pointers{&record, nullptr};
    const TResponse answers[] = {
        manager_->Handle(static_cast<TPallixExceptionInfo*>(nullptr), false, false),
        manager_->Handle(e, 0x1000, false, true),
        manager_->Handle(NativeUInt(0), 0x1000, false, false),
        manager_->Handle(record, nullptr, false, true),
        manager_->Handle(pointers, false, true),
    };
    for (const TResponse& r : answers) {
        EXPECT_EQ(r.SendResult, PX_NOT_HANDLED);
        EXPECT_EQ(r.ErrorCode, 0);
        EXPECT_TRUE(r.ErrorMessage.empty());
    }
    EXPECT_EQ(manager_->ExceptionsCount(), 0);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(manager_->StandardPallixNotify(0, 0, nullptr).SendResult, PX_NOTHING_TO_PROCESS);
}

TEST_F(ManagerTest, UnderTheFilterARaisedExceptionIsTiedByItsHeaderAndGoesWithItsCleanUp)
{
    // With the filter in force the manager ties objects by block tags, but
    // a raised exception lives in the run time's memory, not a block of
    // the filter: its tie is its header's, and its own clean-up (as the
    // run time calls it when the object goes) releases its information.
    manager_->SetMode(emFull);
    {
        EConvertError e(u"Value is not a number");
        TPallixExceptionInfo* info = InfoOf(e);
        ASSERT_NE(info, nullptr);
        const NativeUInt object = ObjectOfException(e);
        EXPECT_EQ(manager_->FindAssociatedInfo(object), info);
        EXPECT_FALSE(manager_->ReleasedByFilter(object));
        EXPECT_EQ(manager_->Handle(info, false, false).SendResult, 7u);
        CleanUpStackInfoHandler(info);
    }
    EXPECT_EQ(manager_->ExceptionsCount(), 0);
    EXPECT_EQ(manager_->GetLastThreadException(), nullptr);
}

TEST_F(ManagerTest, ThreadNamingAndDebugOutputRecordsNeverGetAnInformationObject)
{
    struct Case {
        Cardinal Code;
        Cardinal Parameters;
        bool Ignored;
    } cases[] = {{0x406D1388, 4, true}, {0x40010006, 2, true}, {0x406D1388, 3, false}, {0x40010006, 4, false}};
    for (const Case& c : cases) {
        TExceptionRecord record{};
        record.ExceptionCode = c.Code;
        record.NumberParameters = c.Parameters;
        record.ExceptionAddress = 0x2000;
        TPallixExceptionInfo* info = manager_->Info(record, nullptr, false, false);
        EXPECT_EQ(info == nullptr, c.Ignored) << std::hex << c.Code << " with " << c.Parameters;
        if (info) manager_->ClearThreadExceptions();
    }
}

TEST_F(ManagerTest, OneObjectHasOneInformationObjectThatIsNumberedAndProcessedOnce)
{
    EConvertError e(u"Value is not a number");
    TPallixExceptionInfo* info = InfoOf(e);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(InfoOf(e), info);
    EXPECT_EQ(info->GetExceptionClass(), u"EConvertError");
    EXPECT_EQ(info->GetExceptionMessage(), u"Value is not a number.");
    EXPECT_EQ(info->GetExceptionNumber(), 1);
    EXPECT_EQ(manager_->GetLastThreadException(), info);

    TResponse r = manager_->Handle(info, false, false);
    EXPECT_EQ(r.SendResult, 7u); // the report step's answer goes through
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_TRUE(g_calls[0].Force);
    EXPECT_FALSE(g_calls[0].AutoCrash);
    EXPECT_TRUE(info->GetProcessed());
    EXPECT_EQ(info->GetUExceptionNumber(), 1);

    // Without a report step the caller's own handling runs.
    SetShowExceptionDialogProc(nullptr);
    EXPECT_EQ(manager_->Handle(info, false, false).SendResult, PX_NOT_HANDLED);
    Release(e);
    // Released, nothing can find it again: it goes with its object.
    EXPECT_EQ(manager_->ExceptionsCount(), 0);
    EXPECT_EQ(manager_->GetLastThreadException(), nullptr);
}

TEST_F(ManagerTest, HandledExceptionsFollowTheCatchAndSafeCallOptions)
{
    EConvertError e(u"x");
    TPallixExceptionInfo* info = InfoOf(e);
    ASSERT_NE(info, nullptr);
    struct Case {
        bool Handled, SafeCall, HandleSafeCall, CatchHandled, Force, Expected;
    } cases[] = {
        {false, false, false, false, false, true}, {true, false, false, false, true, true},
        {true, false, false, false, false, false}, {true, false, false, true, false, true},
        {true, false, true, false, false, false},  {true, true, true, false, false, true},
        {true, true, false, true, false, true},    {true, true, false, false, false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Flags only go one way: every case gets a fresh information object.
        EConvertError own(u"case");
        TPallixExceptionInfo* i = InfoOf(own);
        ASSERT_NE(i, nullptr);
        i->SetHandled(c.Handled);
        i->SetSafeCall(c.SafeCall);
        i->GetOptions()->SetboHandleSafeCallExceptions(c.HandleSafeCall);
        i->GetOptions()->SetboCatchHandledExceptions(c.CatchHandled);
        EXPECT_EQ(TExceptionManager::ShouldHandle(i, c.Force), c.Expected) << "case " << n++;
        Release(own);
    }
    // Handle of a handled exception with activation not respected is
    // processed whatever the catch option says.
    info->SetHandled(true);
    EXPECT_EQ(manager_->Handle(info, true, false).SendResult, 7u);
    Release(e);
}

TEST_F(ManagerTest, AFailingReportStepIsCancelledOrFailedAndWrittenToTheDebugOutput)
{
    logtest::DebugCapture capture;
    EConvertError a(u"a");
    g_action = TDialogAction::Abort;
    TPallixExceptionInfo* first = InfoOf(a);
    TResponse r = manager_->Handle(first, false, false);
    EXPECT_EQ(r.SendResult, PX_CANCELLED);
    EXPECT_FALSE(first->GetFailed()); // cancelling is no failure

    EConvertError b(u"b");
    g_action = TDialogAction::OSError;
    TPallixExceptionInfo* second = InfoOf(b);
    r = manager_->Handle(second, false, false);
    EXPECT_EQ(r.SendResult, PX_FAILED);
    EXPECT_EQ(r.ErrorCode, 5);
    EXPECT_EQ(r.ErrorMessage, u"Access denied");
    EXPECT_TRUE(second->GetFailed());
    bool dumped = false;
    for (const String& line : capture.Lines())
        dumped = dumped || line.find(u"ProcessException failed: 8000FFFF, code: 5, message: Access denied") !=
                               String::npos;
    EXPECT_TRUE(dumped);
    Release(a);
    Release(b);
}

TEST_F(ManagerTest, AMatchedFilterDecidesTheAnswerAndRewritesTheInformation)
{
    struct Case {
        TFilterHandlerType Handler;
        String DialogType;
        Cardinal Result;
        String ExpectedDialog;
        size_t Calls;
    } cases[] = {
        {fhtNone, u" ", 0, u"TMSClassicDialog", 0},
        {fhtRTL, u"", PX_NOT_HANDLED, u"", 0},
        {fhtPallixLog, u"TNullDialog", 7, u"TNullDialog", 1},
    };
    for (const Case& c : cases) {
        g_calls.clear();
        TPallixExceptionFilter f;
        f.Active = true;
        f.ExceptionClassName = u"EConvertError";
        f.HandlerType = c.Handler;
        f.DialogType = c.DialogType;
        f.ActionType = fatTerminate;
        f.ExceptionMessage = u"Replaced";
        f.ExpectedContext = 12;
        f.ExpectedBugID = 0xABCD0001;
        TPallixExceptionsFilters filters;
        filters.Add(f);
        g_exceptionManagerOptions->SetExceptionsFilters(&filters);
        EConvertError e(u"original");
        TPallixExceptionInfo* info = InfoOf(e);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(manager_->Handle(info, false, false).SendResult, c.Result) << c.Handler;
        EXPECT_EQ(g_calls.size(), c.Calls);
        EXPECT_EQ(info->GetOptions()->GetExceptionDialogType(), c.ExpectedDialog);
        EXPECT_EQ(info->GetExceptionMessage(), u"Replaced");
        EXPECT_EQ(info->GetTerminateBtnOperation(), tbTerminate);
        EXPECT_EQ(info->GetContextNumber(), 12);
        EXPECT_EQ(info->GetBugID(), 0xABCD0001u);
        Release(e);
    }
}

TEST_F(ManagerTest, TheThirdExceptionWithinTheMinutesIsAnAutomaticCrash)
{
    g_exceptionManagerOptions->SetAutoCrashOperation(tbTerminate);
    g_exceptionManagerOptions->SetAutoCrashNumber(3);
    g_exceptionManagerOptions->SetAutoCrashMinutes(1);
    SetExceptionClock(TestClock);
    const TDateTime base = EncodeDateTime(2024, 1, 1, 10, 0, 0, 0);
    struct Step {
        Integer Seconds;
        bool AutoCrash;
    } steps[] = {{0, false}, {30, false}, {110, true}, {120, false}};
    for (const Step& s : steps) {
        g_calls.clear();
        g_now = base + s.Seconds / 86400.0;
        EConvertError e(u"again");
        TPallixExceptionInfo* info = InfoOf(e);
        ASSERT_NE(info, nullptr);
        manager_->Handle(info, false, false);
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].AutoCrash, s.AutoCrash) << "at " << s.Seconds << " s";
        Release(e);
    }
    // With a ring of one the test never runs.
    g_exceptionManagerOptions->SetAutoCrashNumber(1);
    for (int i = 0; i < 3; ++i) {
        g_calls.clear();
        EConvertError e(u"one");
        manager_->Handle(InfoOf(e), false, false);
        EXPECT_FALSE(g_calls.at(0).AutoCrash);
        Release(e);
    }
}

TEST_F(ManagerTest, AnUnprocessedExceptionIsChainedUnderTheNextOne)
{
    g_exceptionManagerOptions->SetboUseChainedExceptions(true);
    EConvertError first(u"first");
    TPallixExceptionInfo* older = InfoOf(first);
    ASSERT_NE(older, nullptr);
    EXPECT_TRUE(manager_->HoldsInfo(older));
    EConvertError second(u"second");
    TPallixExceptionInfo* newer = InfoOf(second);
    ASSERT_NE(newer, nullptr);
    EXPECT_EQ(newer->GetInnerException(), older);
    EXPECT_EQ(older->GetParentException(), newer);
    EXPECT_FALSE(manager_->HoldsInfo(older)); // the chain owns it now
    EXPECT_EQ(newer->GetBaseException(), older);
    EXPECT_TRUE(g_calls.empty());

    // Without chaining the older one is released (and, the logger being off
    // in this thread, not reported).
    g_exceptionManagerOptions->SetboUseChainedExceptions(false);
    EConvertError third(u"third");
    TPallixExceptionInfo* last = InfoOf(third);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->GetInnerException(), nullptr);
    EXPECT_FALSE(manager_->HoldsInfo(newer));
    EXPECT_TRUE(g_calls.empty());
    Release(first);
    Release(second);
    Release(third);
    // Nothing refers to the third once its object went: it went with it.
    EXPECT_EQ(manager_->ExceptionsCount(), 0);
}

TEST_F(ManagerTest, ReleasingAFailedExceptionClosesItWithoutAReport)
{
    EConvertError e(u"broke");
    TPallixExceptionInfo* info = InfoOf(e);
    info->SetFailed(true);
    EXPECT_FALSE(manager_->ExceptionObjectReleased(ObjectOfException(e), pxrReleased));
    EXPECT_TRUE(g_calls.empty());
    // Closed and, with its object gone, nothing left to refer to it: freed.
    EXPECT_EQ(manager_->ExceptionsCount(), 0);
    EXPECT_EQ(e.RawHeader().StackInfo, nullptr); // untied
    // A released object nobody took answers False.
    EConvertError other(u"unknown");
    EXPECT_FALSE(manager_->ExceptionObjectReleased(ObjectOfException(other), pxrReleased));
}

TEST_F(ManagerTest, DeleteWaitsWhileTheExceptionObjectStillRefersToTheInfo)
{
    EConvertError e(u"waits");
    TPallixExceptionInfo* info = InfoOf(e);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->GetHasExceptObjRef());
    info->Delete();
    // Still alive: the object refers to it; the manager no longer lists it.
    EXPECT_TRUE(TPallixExceptionInfo::IsValid(info));
    EXPECT_TRUE(info->GetFreeOnClear());
    EXPECT_EQ(manager_->ExceptionsCount(), 0);
    EXPECT_EQ(manager_->ExceptionObjectReleased(ObjectOfException(e), reinterpret_cast<NativeUInt>(info)), true);
    EXPECT_EQ(manager_->GetLastThreadException(), nullptr);
}

TEST_F(ManagerTest, DestroyNotificationsTakeFreeSlotsAndRunOnce)
{
    int told = 0;
    EXPECT_EQ(manager_->RegisterDestroyNotify([&] { ++told; }), 1);
    EXPECT_EQ(manager_->DestroyNotifySlots(), 8);
    EXPECT_EQ(manager_->RegisterDestroyNotify([&] { told += 10; }), 2);
    EXPECT_EQ(manager_->DestroyNotifySlots(), 8);
    manager_->UnregisterDestroyNotify(0);
    manager_->UnregisterDestroyNotify(99);
    manager_->UnregisterDestroyNotify(1);
    EXPECT_EQ(manager_->RegisterDestroyNotify([&] { told += 100; }), 1);
    EConvertError pending(u"left behind");
    ASSERT_NE(InfoOf(pending), nullptr);
    EExceptionManagerDone();
    EXPECT_EQ(told, 110);
    // Its information object went with the manager, and the object no
    // longer refers to it.
    EXPECT_EQ(pending.RawHeader().StackInfo, nullptr);
    pending.RawHeader().StackInfo = nullptr;
    EExceptionManagerInit(); // the fixture ends a manager
    manager_ = GetExceptionManager();
}

TEST_F(ManagerTest, TheSingletonRefusesUserDestruction)
{
    EXPECT_THROW(manager_->Destroy(), EAssertionFailed);
    EXPECT_EQ(GetExceptionManager(), manager_);
}

TEST(ManagerActive, ACaughtExceptionIsReportedAsHandledWhenItsObjectIsFreed)
{
    // Activation is one-way for a process: the cases run in a child.
    EXPECT_EXIT(
        {
            MarkLoggerActivated();
            SetIsLoggerActiveInThreadHook([](Cardinal) { return true; });
            bool ok = true;
            for (bool catchHandled : {true, false}) {
                EExceptionReadersStart();
                g_exceptionManagerOptions = CreateChecked<TPallixModuleOptions>(u"main");
                g_exceptionManagerOptions->SetboCatchHandledExceptions(catchHandled);
                SetModuleOptionsFactory([](NativeUInt) { return g_exceptionManagerOptions; });
                EExceptionManagerInit();
                TExceptionManager* m = GetExceptionManager();
                m->SetMode(emD2009);
                g_calls.clear();
                SetShowExceptionDialogProc(ExceptionManagerRecordingDialog);
                TPallixExceptionInfo* info = nullptr;
                {
                    EConvertError e(u"caught");
                    info = m->Info(e, 0x1000, false, true);
                    ok = ok && info && !info->GetHandled();
                    const bool processed = m->ExceptionObjectReleased(ObjectOfException(e), pxrReleased);
                    ok = ok && processed;
                    ok = ok && g_calls.size() == (catchHandled ? 1u : 0u);
                    if (catchHandled) ok = ok && g_calls[0].Handled && g_calls[0].Info == info;
                    // With its object gone nothing can find it: it went too.
                    ok = ok && m->ExceptionsCount() == 0;
                }
                EExceptionManagerDone();
                SetModuleOptionsFactory(nullptr);
                ResetMainModuleOptions();
            }
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace

// The release of an exception's object may raise and catch on its own
// thread before it is done (the report policy reading its files): the
// newer raise takes the thread's last place, and the information being
// released goes when its release ends, never under it.
TEST_F(ManagerTest, ARaiseInsideAReleaseLeavesTheReleasedInformationToIt)
{
    g_exceptionManagerOptions->SetboHandleSafeCallExceptions(true);
    TExceptionRecord record{};
    record.ExceptionCode = 0xC0000005;
    record.ExceptionAddress = 0x1000;
    TPallixExceptionInfo* released = manager_->Info(record, nullptr, false, false);
    ASSERT_NE(released, nullptr);
    ASSERT_EQ(manager_->GetLastThreadException(), released);
    static TPallixExceptionInfo* g_newer = nullptr;
    g_newer = nullptr;
    SetReportsReceivedCheck([] {
        TExceptionRecord newer{};
        newer.ExceptionCode = 0xC0000094;
        newer.ExceptionAddress = 0x2000;
        g_newer = GetExceptionManager()->Info(newer, nullptr, false, false);
        return false;
    });
    manager_->ExceptionObjectReleased(released->GetExceptionObject(), reinterpret_cast<NativeUInt>(released));
    SetReportsReceivedCheck(nullptr);
    ASSERT_NE(g_newer, nullptr);
    EXPECT_NE(g_newer, released);
    EXPECT_EQ(manager_->GetLastThreadException(), g_newer);
    // Gone with its release, and only then.
    EXPECT_FALSE(manager_->HoldsInfo(released));
    EXPECT_EQ(manager_->ExceptionsCount(), 1);
}

// The head of a walk entered through the run time's terminate handler
// where the unwind tables name no caller, as a pattern of frames: R in the
// run time (or its unwinder, or a compiler's helper), P elsewhere. What
// goes is every frame up to the end of the first run of R frames; the
// program's caller is taken for the first P after it.
TEST(RunTimeHead, StaleFramesBeforeTheRunTimeGoWithIt)
{
    const struct {
        const char* Frames;
        Integer Dropped;
    } cases[] = {
        {"RRRPPP", 3},   // the run time's frames, then the caller
        {"PPRRRPP", 5},  // stale values in the handler's frames first
        {"PRPRP", 2},    // a later run-time frame is the program's call into it
        {"PPP", 0},      // no run-time frame listed: nothing to tell stale by
        {"RRR", 3},
        {"", 0},
    };
    for (const auto& c : cases) {
        const std::string frames = c.Frames;
        EXPECT_EQ(RunTimeHeadLength(static_cast<Integer>(frames.size()),
                                    [&](Integer i) { return frames[static_cast<std::size_t>(i)] == 'R'; }),
                  c.Dropped)
            << frames;
    }
}
