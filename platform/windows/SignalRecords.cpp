// Signal-to-record translation and the guard that catches a fault in the
// calling thread. The guard installs its handlers for the duration of the
// outermost guard of the process (reference-counted) and keeps the
// previous ones to put back; a fault in a thread without a guard goes to
// the previous handler, so that other fault handling still sees it.
#include "windows/SignalRecords.h"

#include "rtl/HoldOff.h"

#include <atomic>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// The x86 page-fault error code: bit 1 a write, bit 4 an instruction fetch.
constexpr unsigned long PF_WRITE = 0x2;
constexpr unsigned long PF_INSTRUCTION = 0x10;

NativeUInt ContextAddress(const void* context, NativeUInt fallback)
{
#if defined(__x86_64__)
    if (context) return static_cast<NativeUInt>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    if (context) return static_cast<NativeUInt>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_EIP]);
#endif
    return fallback;
}

NativeUInt AccessKind(const void* context)
{
#if defined(__x86_64__) || defined(__i386__)
    if (context) {
        auto err = static_cast<unsigned long>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR]);
        if (err & PF_INSTRUCTION) return AV_EXECUTE;
        if (err & PF_WRITE) return AV_WRITE;
    }
#else
    (void)context;
#endif
    return AV_READ;
}

// Where the calling thread's stack ends and how large the guard below it
// is. Asked outside signal handlers: the query allocates and frees.
struct TStackBounds {
    NativeUInt Low = 0;
    NativeUInt Guard = 0;
    bool Known = false;
};

TStackBounds CurrentStackBounds()
{
    TStackBounds b;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
    void* low = nullptr;
    std::size_t size = 0, guard = 0;
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
    b.Low = reinterpret_cast<NativeUInt>(low);
    b.Guard = guard;
    b.Known = true;
    return b;
}

// Whether address lies in the guard below the thread's stack (or within a
// page of the stack's low end), which is where an overflow faults.
bool IsStackGuardFault(NativeUInt address, const TStackBounds& b)
{
    if (!b.Known) return false;
    auto page = static_cast<NativeUInt>(sysconf(_SC_PAGESIZE));
    NativeUInt below = b.Guard > page ? b.Guard : page;
    return address + below >= b.Low && address < b.Low + page;
}

Cardinal FpeCode(int code)
{
    switch (code) {
    case FPE_INTDIV: return STATUS_INTEGER_DIVIDE_BY_ZERO;
    case FPE_INTOVF: return STATUS_INTEGER_OVERFLOW;
    case FPE_FLTDIV: return STATUS_FLOAT_DIVIDE_BY_ZERO;
    case FPE_FLTOVF: return STATUS_FLOAT_OVERFLOW;
    case FPE_FLTUND: return STATUS_FLOAT_UNDERFLOW;
    case FPE_FLTRES: return STATUS_FLOAT_INEXACT_RESULT;
    case FPE_FLTSUB: return STATUS_FLOAT_STACK_CHECK;
    default: return STATUS_FLOAT_INVALID_OPERATION;
    }
}

} // namespace

namespace {

bool FillRecord(int signal, const siginfo_t* info, const void* context, TExceptionRecord& rec,
                const TStackBounds& bounds)
{
    rec = TExceptionRecord();
    auto faultAddress = info ? reinterpret_cast<NativeUInt>(info->si_addr) : 0;
    rec.ExceptionAddress = ContextAddress(context, faultAddress);
    switch (signal) {
    case SIGSEGV:
        if (IsStackGuardFault(faultAddress, bounds)) {
            rec.ExceptionCode = STATUS_STACK_OVERFLOW;
            rec.NumberParameters = 2;
            rec.ExceptionInformation[1] = faultAddress;
        } else {
            rec.ExceptionCode = STATUS_ACCESS_VIOLATION;
            rec.NumberParameters = 2;
            rec.ExceptionInformation[0] = AccessKind(context);
            rec.ExceptionInformation[1] = faultAddress;
        }
        return true;
    case SIGBUS:
        rec.ExceptionCode = STATUS_IN_PAGE_ERROR;
        rec.NumberParameters = 2;
        rec.ExceptionInformation[0] = AccessKind(context);
        rec.ExceptionInformation[1] = faultAddress;
        return true;
    case SIGFPE: rec.ExceptionCode = FpeCode(info ? info->si_code : 0); return true;
    case SIGILL:
        rec.ExceptionCode = info && (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG)
                                ? STATUS_PRIVILEGED_INSTRUCTION
                                : STATUS_ILLEGAL_INSTRUCTION;
        return true;
    case SIGTRAP: rec.ExceptionCode = STATUS_BREAKPOINT; return true;
    default: return false;
    }
}

} // namespace

bool SignalToExceptionRecord(int signal, const siginfo_t* info, const void* context, TExceptionRecord& rec)
{
    return FillRecord(signal, info, context, rec, CurrentStackBounds());
}

// --- the guard -------------------------------------------------------------------

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

struct TGuardFrame {
    sigjmp_buf Jump;
    TExceptionRecord* Record;
    TGuardFrame* Outer;
    TStackBounds Stack;  // taken before the routine runs: the handler may not ask
};

thread_local TGuardFrame* t_guard = nullptr;

THoldOffMutex g_installLock;
int g_installCount = 0;
struct sigaction g_previous[kSignalCount];

void ForwardToPrevious(int signal, siginfo_t* info, void* context)
{
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] != signal) continue;
        const struct sigaction& prev = g_previous[i];
        if (prev.sa_flags & SA_SIGINFO) {
            if (prev.sa_sigaction) prev.sa_sigaction(signal, info, context);
            return;
        }
        if (prev.sa_handler == SIG_IGN) return;
        if (prev.sa_handler == SIG_DFL || prev.sa_handler == nullptr) {
            // Die of the signal as the process would have.
            ::signal(signal, SIG_DFL);
            ::raise(signal);
            return;
        }
        prev.sa_handler(signal);
        return;
    }
}

void Handler(int signal, siginfo_t* info, void* context)
{
    TGuardFrame* frame = t_guard;
    if (frame == nullptr) {
        ForwardToPrevious(signal, info, context);
        return;
    }
    FillRecord(signal, info, context, *frame->Record, frame->Stack);
    siglongjmp(frame->Jump, 1);
}

// Each guarded thread gets an alternate stack for its life, so that a
// stack overflow still has room for the handler.
struct TAltStack {
    TAltStack()
    {
        stack_t current;
        if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return; // has one
        Memory = std::malloc(Size);
        if (!Memory) return;
        stack_t ss{};
        ss.ss_sp = Memory;
        ss.ss_size = Size;
        if (sigaltstack(&ss, nullptr) != 0) {
            std::free(Memory);
            Memory = nullptr;
        }
    }
    ~TAltStack()
    {
        if (!Memory) return;
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
        std::free(Memory);
    }
    static constexpr std::size_t Size = 256 * 1024;
    void* Memory = nullptr;
};

void Install()
{
    std::lock_guard<THoldOffMutex> lock(g_installLock);
    if (g_installCount++ > 0) return;
    struct sigaction sa{};
    sa.sa_sigaction = &Handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &sa, &g_previous[i]);
}

void Uninstall()
{
    std::lock_guard<THoldOffMutex> lock(g_installLock);
    if (--g_installCount > 0) return;
    for (std::size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
}

} // namespace

bool SignalGuard(const std::function<void()>& routine, TExceptionRecord& rec)
{
    static thread_local TAltStack altStack;
    (void)altStack;
    Install();
    TGuardFrame frame;
    frame.Record = &rec;
    frame.Outer = t_guard;
    frame.Stack = CurrentStackBounds();
    bool faulted = false;
    // The signal mask is saved so that the jump out of the handler unblocks
    // the fault signal again.
    if (sigsetjmp(frame.Jump, 1) == 0) {
        t_guard = &frame;
        routine();
    } else {
        faulted = true;
    }
    t_guard = frame.Outer;
    Uninstall();
    return faulted;
}

bool IsSignalGuardActive() { return t_guard != nullptr; }
