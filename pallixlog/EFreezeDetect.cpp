// Hang detection: the detector thread's watch loop, its start and stop, and
// the freeze report handed to the exception manager.
#include "pallixlog/EFreezeDetect.h"

#include "pallixlog/EAppType.h"
#include "pallixlog/ECallStack.h"
#include "pallixlog/EClasses.h"
#include "pallixlog/EException.h"
#include "pallixlog/EExceptionManager.h"
#include "pallixlog/EExceptionReaders.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EModules.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EThreadsManager.h"
#include "pallixlog/EWaitChains.h"
#include "rtl/HoldOff.h"
#include "rtl/SysServices.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>

namespace {

constexpr UINT PingTimeoutMs = 50;
constexpr DWORD StepMs = 50;
// Pause while a report is on screen, and the first pause of the detector.
constexpr DWORD ReportPauseMs = 100;
// After an answer the window is left alone for this many steps.
constexpr int QuietStepsAfterAnswer = 6;
constexpr Integer DefaultFreezeTimeout = 4;
// Every tracer may contribute frames of the frozen thread.
constexpr Cardinal AllTracers = 0xFFFFFFFF;
// CONTEXT_CONTROL | CONTEXT_INTEGER: the registers a freeze report reads.
constexpr Cardinal FrozenContextFlags = 0x10003;

std::atomic<int> g_reportsInProgress{0};

THoldOffMutex& DetectorLock()
{
    static THoldOffMutex lock;
    return lock;
}
TFreezeThread* g_detector = nullptr;

struct TReportInProgress {
    TReportInProgress() { ++g_reportsInProgress; }
    ~TReportInProgress() { --g_reportsInProgress; }
    TReportInProgress(const TReportInProgress&) = delete;
    TReportInProgress& operator=(const TReportInProgress&) = delete;
};

struct TOwnedThreadHandle {
    HTHREAD Handle = nullptr;
    ~TOwnedThreadHandle()
    {
        if (Handle) CloseThreadHandle(Handle);
    }
};

// Time spent since t0 on the message clock; a wrapped counter counts the
// one step it waited.
std::uint64_t ElapsedSince(DWORD t0)
{
    const DWORD t1 = GetMessageTickCount();
    return t1 >= t0 ? t1 - t0 : StepMs;
}

// The system offers wait-chain traversal (all three entry points).
bool WaitChainsAvailable()
{
    return GetWaitChainProcAddress("OpenThreadWaitChainSession") != nullptr &&
           GetWaitChainProcAddress("CloseThreadWaitChainSession") != nullptr &&
           GetWaitChainProcAddress("GetThreadWaitChain") != nullptr;
}

// The first registered thread whose wait chain is a deadlock, 0 when none
// is (or no session can be opened).
Cardinal FindDeadlockedThread()
{
    HWCT session = OpenWaitChainSession();
    if (session == 0) return 0;
    struct TCloseSession {
        HWCT& Session;
        ~TCloseSession() { CloseWaitChainSession(Session); }
    } closeSession{session};
    std::unique_ptr<TPallixThreadDataList> snapshot(GetThreadsSnapshot());
    for (Integer i = 0; i < snapshot->Count(); ++i) {
        const Cardinal threadId = snapshot->GetItem(i)->FTID;
        // The detector cannot report itself.
        if (threadId == GetCurrentThreadId()) continue;
        bool isDeadlock = false;
        GetWaitChainText(session, threadId, isDeadlock);
        if (isDeadlock) return threadId;
    }
    return 0;
}

}  // namespace

bool IsFreezeReportInProgress() { return g_reportsInProgress.load() > 0; }

TFreezeThread::TFreezeThread(Cardinal threadId, HWND mainWnd, HTHREAD threadHandle)
    : TThreadEx(true, true, u"PallixLog hang detection thread")
{
    FThreadID = threadId != 0 ? threadId : GetCurrentThreadId();
    FMainWnd = mainWnd != nullptr ? mainWnd : GetAppMainWindow();
    if (threadHandle) FThreadHandle = DuplicateThreadHandle(threadHandle);
    if (!FThreadHandle) FThreadHandle = OpenThread(FREEZE_THREAD_ACCESS, false, FThreadID);
    if (!FThreadHandle) RaiseLastOSError();
}

TFreezeThread::~TFreezeThread()
{
    // The loop reads the handle; it must have ended before the handle goes.
    StopAndWait();
    if (FThreadHandle) CloseThreadHandle(FThreadHandle);
}

void TFreezeThread::Watch(const std::function<Cardinal()>& hungAfterAnswer)
{
    // However the loop ends, the thread counts as told to end.
    struct TMarkTerminated {
        TThread* Thread;
        ~TMarkTerminated() { Thread->Terminate(); }
    } mark{this};

    TPallixModuleOptions* options = GetMainModuleOptions();
    const Integer seconds = options ? options->GetFreezeTimeout() : DefaultFreezeTimeout;
    const std::uint64_t limitMs = static_cast<std::uint64_t>(std::max<Integer>(seconds, 0)) * 1000;
    MessageClockSleep(ReportPauseMs);
    while (FMainWnd == nullptr && !GetTerminated()) {
        FMainWnd = GetAppMainWindow();
        if (FMainWnd == nullptr) MessageClockSleep(StepMs);
    }

    while (!GetTerminated()) {
        std::uint64_t hungMs = 0;
        Cardinal culprit = FThreadID;
        while (!GetTerminated() && hungMs < limitMs) {
            if (IsFreezeReportInProgress()) {
                // A report on screen keeps the window busy; that is no hang.
                MessageClockSleep(ReportPauseMs);
                hungMs = 0;
                continue;
            }
            const DWORD t0 = GetMessageTickCount();
            DWORD_PTR answer = 0;
            const bool timedOut = SendMessageTimeoutW(FMainWnd, WM_NULL, 0, 0, SMTO_BLOCK, PingTimeoutMs, &answer) == 0 &&
                                  GetLastError() == ERROR_TIMEOUT;
            if (IsFreezeReportInProgress()) {
                MessageClockSleep(ReportPauseMs);
                hungMs = 0;
            } else if (timedOut) {
                hungMs += ElapsedSince(t0);
                culprit = FThreadID;
            } else if (const Cardinal hung = hungAfterAnswer(); hung != 0) {
                hungMs += ElapsedSince(t0);
                culprit = hung;
            } else {
                hungMs = 0;
            }
        }
        // The watched thread is reported with the handle held for it;
        // another culprit is opened by id.
        if (!GetTerminated() && !IsFreezeReportInProgress() && IsLoggerActiveInCurrentThread())
            ReportFreeze(culprit, culprit == FThreadID ? FThreadHandle : nullptr);
    }
}

void TMainThreadFreezeDetectionThread::Execute()
{
    TThreadEx::Execute();
    Watch([this] { return HungAfterAnswer(); });
}

Cardinal TMainThreadFreezeDetectionThread::HungAfterAnswer()
{
    for (int i = 0; i < QuietStepsAfterAnswer && !GetTerminated(); ++i)
        MessageClockSleep(StepMs);
    return 0;
}

void TWCTFreezeDetectionThread::Execute()
{
    TThreadEx::Execute();
    // The detector's own hold on the entry points, for its lifetime.
    LoadWaitChainFunctions();
    struct TUnload {
        ~TUnload() { UnloadWaitChainFunctions(); }
    } unload;
    Watch([this] { return HungAfterAnswer(); });
}

Cardinal TWCTFreezeDetectionThread::HungAfterAnswer()
{
    const Cardinal deadlocked = FindDeadlockedThread();
    MessageClockSleep(StepMs);
    return deadlocked;
}

void StartHangDetection(Cardinal threadId, HWND window, HTHREAD threadHandle)
{
    std::lock_guard<THoldOffMutex> lock(DetectorLock());
    if (IsRunningInIDE() || g_detector) return;
    TPallixModuleOptions* options = GetMainModuleOptions();
    if (!options || !options->GetFreezeActivate()) return;
    TFreezeThread* detector = WaitChainsAvailable()
                                  ? static_cast<TFreezeThread*>(new TWCTFreezeDetectionThread(threadId, window, threadHandle))
                                  : new TMainThreadFreezeDetectionThread(threadId, window, threadHandle);
    detector->Start();
    g_detector = detector;
}

void StopHangDetection()
{
    TFreezeThread* detector;
    {
        std::lock_guard<THoldOffMutex> lock(DetectorLock());
        detector = g_detector;
        g_detector = nullptr;
    }
    if (!detector) return;
    // Every wait of the loop is one step of at most 50 ms, and a ping to a
    // window of the stopping thread simply times out, so waiting here
    // cannot deadlock with the detector.
    detector->Terminate();
    detector->WaitFor();
    delete detector;
}

TFreezeThread* GetHangDetector()
{
    std::lock_guard<THoldOffMutex> lock(DetectorLock());
    return g_detector;
}

void ReportFreeze(Cardinal threadId, HTHREAD threadHandle)
{
    TReportInProgress inProgress;
    if (threadId == 0) threadId = MainThreadID();
    assert(threadId != GetCurrentThreadId() && "a thread cannot report its own freeze");
    TOwnedThreadHandle opened;
    if (!threadHandle) {
        opened.Handle = OpenThread(FREEZE_THREAD_ACCESS, false, threadId);
        if (!opened.Handle) RaiseLastOSError();
        threadHandle = opened.Handle;
    }

    // The thread is held only while its registers and stack are copied;
    // the frames are then found on the copy. A thread that cannot be read
    // (or has no instruction or stack pointer) is not reported.
    TStackListPtr stack(GetDefaultStackListClass()->Create());
    TThreadRegisters registers;
    if (!stack->BuildForThread(threadHandle, threadId, 0, {ddModule, ddUnit, ddProcedure, ddSourceCode}, true, false,
                               AllTracers, nullptr, &registers) ||
        stack->Count() == 0)
        return;
    const NativeUInt ip = registers.Rip;
    if (ip == 0 || registers.Rsp == 0) return;
    // The registers the thread was stopped with are the report's CPU state.
    TContextRecord context;
    SetContextRegisters(context, ContextRegistersOf(registers, FrozenContextFlags));

    TExceptionManager* manager = GetExceptionManager();
    if (!manager) return;
    const NativeUInt previousMap = DisableThreadMemoryMap();
    struct TRestoreMap {
        NativeUInt Previous;
        ~TRestoreMap() { SetThreadMemoryMap(Previous); }
    } restoreMap{previousMap};

    TPallixModuleOptions* options = GetMainModuleOptions();
    EFrozenApplication frozen(options ? options->GetCustomizedExpandedTexts(mtException_AntiFreeze)
                                      : GetDefaultText(mtException_AntiFreeze));
    TExceptionData data;
    FillExceptionDataFromObject(ip, frozen, &context, data);
    data.ExceptionThreadID = threadId;
    data.StackPoint = registers.Rsp;
    data.StackEIP = ip;
    TPallixExceptionInfo* info = manager->Info(data, true, false);
    if (info) {
        // The manager takes the calling thread for the exception's; the
        // exception is the frozen thread's.
        info->SetThreadID(threadId);
        TPallixModuleOptions* infoOptions = info->GetOptions();
        infoOptions->SetcsoShowPXThreads(true);
        AppendThreadStacks(threadId, stack.get(), nullptr, true, infoOptions);
        info->SetCallStack(stack.get());
        manager->Handle(info, false, false);
    }
    // The exception object ends here; its destructor tells the manager
    // through the exception roads, as for any released exception object.
}
