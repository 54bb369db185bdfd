// The exception logger's shared declarations and its process-wide phase
// flags. ETypes is the first logger module to start and the last to stop:
// its start marks the logger as initialising, its stop as finalising and
// shutting down.
#pragma once

#include "rtl/RtlTypes.h"

#include <atomic>

// Phase flags. Initialising and finalising swap as modules start and stop;
// shutting down only ever goes from false to true.
bool IsLoggerInitialising();
bool IsLoggerFinalising();
bool IsLoggerShuttingDown();
void SetLoggerInitialising(); // clears finalising
void SetLoggerFinalising();   // clears initialising
// The top unit's start ends the initialising phase: an exception from now
// on is no start-up exception.
void ClearLoggerInitialising();
void SetLoggerShuttingDown();
// Lifted only by the memory filter's final leak report, for its own
// duration: its report hooks create the shared objects the flag withholds.
void ClearLoggerShuttingDown();

// The answer to every handling request of the exception manager; this layer
// reads only SendResult and ErrorCode. IssueID is the identifier of an
// issue a sender created (0: none); the texts are a failure's and a
// sender's success message.
struct TResponse {
    Cardinal SendResult = 0;
    Integer ErrorCode = 0;
    Int64 IssueID = 0;
    String ErrorMessage{};
    String SuccessMessage{};
};

constexpr Cardinal PX_NOT_HANDLED = 0x8007006E;
constexpr Cardinal PX_CANCELLED = 0x800704C7;
constexpr Cardinal PX_FAILED = 0x8000FFFF;
// SendResult 2: there was nothing to process (no report was made).
constexpr Cardinal PX_NOTHING_TO_PROCESS = 2;

// Exit codes of the logger's fatal ends.
constexpr Cardinal PX_EXIT_FATAL = 31;
constexpr Cardinal PX_EXIT_INTERNAL_ERROR = 0x8007001F;

void ETypesStart();
void ETypesStop();
