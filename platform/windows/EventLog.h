// The event log of a service: the Application log's writer in the shape the
// service framework uses it (a source name, an event type, a category, an
// event id and a text).
//
// On this host events go to the systemd journal through sd_journal_send:
// errors with priority err, warnings with warning, information with info,
// the source as SYSLOG_IDENTIFIER. When no journal can be reached the event
// goes to standard error instead, so that it is never lost; in console mode
// every event goes to standard error as well, where the operator watches.
// Tests replace the writer with a sink of their own.
#pragma once

#include "rtl/RtlTypes.h"

#include <functional>
#include <string>

constexpr Word EVENTLOG_ERROR_TYPE = 0x0001;
constexpr Word EVENTLOG_WARNING_TYPE = 0x0002;
constexpr Word EVENTLOG_INFORMATION_TYPE = 0x0004;

// Receives every event instead of the journal while it is set.
using TEventLogSink =
    std::function<void(const String& Source, Word EventType, Word Category, Cardinal ID, const String& Text)>;

// Installs a sink; an empty function restores the journal. Returns the sink
// it replaced.
TEventLogSink SetEventLogSink(TEventLogSink Sink);
// Console mode: events are echoed to standard error as well.
void SetEventLogConsole(bool Value);
bool GetEventLogConsole();
// A live status line on a terminal's standard output (a foreground
// program's progress, rewritten in place): an event echoed to the console
// clears it first and draws it again after, so that neither runs into the
// other. Empty clears it for good; a caller sets it only on a terminal.
void SetConsoleStatusLine(const std::string& Text);

class TEventLogger {
public:
    explicit TEventLogger(const String& Name) : FName(Name) { }
    const String& GetName() const { return FName; }
    // Writes one event; never throws (an event that cannot be written must
    // not take its writer down with it).
    void LogMessage(
        const String& Message, Word EventType = EVENTLOG_ERROR_TYPE, Word Category = 0, Cardinal ID = 0) const;

private:
    String FName;
};
