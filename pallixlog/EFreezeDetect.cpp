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
#include "rtl/HoldOff.h"
#include "rtl/SysServices.h"

#include <algorithm>
#include <atomic>
#include <cassert>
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

void TMainThreadFreezeDetectionThread::Execute()
{
    TThreadEx::Execute();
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
                const DWORD t1 = GetMessageTickCount();
                // A wrapped tick counter counts the one step it waited.
                hungMs += t1 >= t0 ? t1 - t0 : StepMs;
            } else {
                for (int i = 0; i < QuietStepsAfterAnswer && !GetTerminated(); ++i)
                    MessageClockSleep(StepMs);
                hungMs = 0;
            }
        }
        if (!GetTerminated() && !IsFreezeReportInProgress() && IsLoggerActiveInCurrentThread())
            ReportFreeze(FThreadID, FThreadHandle);
    }
}

void StartHangDetection(Cardinal threadId, HWND window, HTHREAD threadHandle)
{
    std::lock_guard<THoldOffMutex> lock(DetectorLock());
    if (IsRunningInIDE() || g_detector) return;
    TPallixModuleOptions* options = GetMainModuleOptions();
    if (!options || !options->GetFreezeActivate()) return;
    auto* detector = new TMainThreadFreezeDetectionThread(threadId, window, threadHandle);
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
    // (or has no instruction pointer) is not reported.
    TStackListPtr stack(GetDefaultStackListClass()->Create());
    if (!stack->BuildForThread(threadHandle, threadId, 0, {ddModule, ddUnit, ddProcedure, ddSourceCode}, true, false,
                               AllTracers) ||
        stack->Count() == 0)
        return;
    const NativeUInt ip = stack->GetItemFunc(0).Location.Address;
    if (ip == 0) return;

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
    FillExceptionDataFromObject(ip, frozen, nullptr, data);
    data.ExceptionThreadID = threadId;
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
