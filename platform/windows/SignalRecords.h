// OS exception records made from POSIX signals: the shape in which the
// crash logger receives hardware faults. A fault signal's siginfo and
// machine context become the record the logger's readers know (code,
// address of the faulting instruction, information slots), with the
// Windows status codes as the readers expect them.
//
// SignalGuard runs a routine and answers the record of the first fault it
// raises in the calling thread, for the logger's tests and for probes that
// may fault; the handler runs on an alternate stack so that a stack
// overflow can be caught too.
#pragma once

#include "rtl/RtlTypes.h"

#include <csignal>
#include <functional>

constexpr Cardinal EXCEPTION_MAXIMUM_PARAMETERS = 15;

// The OS exception record, pointer-sized where Windows has pointers; the
// 15 information slots hold what each code defines (an access violation:
// slot 0 the kind of access, slot 1 the data address).
struct TExceptionRecord {
    Cardinal ExceptionCode = 0;
    Cardinal ExceptionFlags = 0;
    TExceptionRecord* ExceptionRecord = nullptr;
    NativeUInt ExceptionAddress = 0;
    Cardinal NumberParameters = 0;
    NativeUInt ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS] = {};
};

constexpr Cardinal STATUS_BREAKPOINT = 0x80000003;
constexpr Cardinal STATUS_ACCESS_VIOLATION = 0xC0000005;
constexpr Cardinal STATUS_IN_PAGE_ERROR = 0xC0000006;
constexpr Cardinal STATUS_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr Cardinal STATUS_FLOAT_DENORMAL_OPERAND = 0xC000008D;
constexpr Cardinal STATUS_FLOAT_DIVIDE_BY_ZERO = 0xC000008E;
constexpr Cardinal STATUS_FLOAT_INEXACT_RESULT = 0xC000008F;
constexpr Cardinal STATUS_FLOAT_INVALID_OPERATION = 0xC0000090;
constexpr Cardinal STATUS_FLOAT_OVERFLOW = 0xC0000091;
constexpr Cardinal STATUS_FLOAT_STACK_CHECK = 0xC0000092;
constexpr Cardinal STATUS_FLOAT_UNDERFLOW = 0xC0000093;
constexpr Cardinal STATUS_INTEGER_DIVIDE_BY_ZERO = 0xC0000094;
constexpr Cardinal STATUS_INTEGER_OVERFLOW = 0xC0000095;
constexpr Cardinal STATUS_PRIVILEGED_INSTRUCTION = 0xC0000096;
constexpr Cardinal STATUS_STACK_OVERFLOW = 0xC00000FD;

// Access kinds of an access violation's slot 0.
constexpr NativeUInt AV_READ = 0;
constexpr NativeUInt AV_WRITE = 1;
constexpr NativeUInt AV_EXECUTE = 8;

// Fills rec from a fault signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP);
// context is the handler's ucontext_t and may be null (then the address is
// the fault address). False for any other signal.
bool SignalToExceptionRecord(int signal, const siginfo_t* info, const void* context, TExceptionRecord& rec);

// Runs routine; true with rec filled when a fault signal interrupted it (the
// routine is abandoned where it faulted, so it must own nothing that needs
// unwinding), false when it returned. Nests; threads are independent.
bool SignalGuard(const std::function<void()>& routine, TExceptionRecord& rec);

// True while a SignalGuard runs in the calling thread: a fault now is the
// guard's, and a fault handler installed before the guard's passes it on.
bool IsSignalGuardActive();
