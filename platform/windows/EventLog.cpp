// The event log over the systemd journal. See EventLog.h.

#include "windows/EventLog.h"

#include "rtl/HoldOff.h"
#include "rtl/Utf.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

namespace {

THoldOffMutex SinkLock;
TEventLogSink& Sink()
{
    static TEventLogSink sink;
    return sink;
}
std::atomic<bool> ConsoleEcho{false};
// The console's live status line, and the lock under which it and the
// events echoed around it are written.
THoldOffMutex ConsoleLock;
std::string ConsoleStatus;

const char* TypeName(Word EventType)
{
    switch (EventType) {
    case EVENTLOG_ERROR_TYPE:
        return "error";
    case EVENTLOG_WARNING_TYPE:
        return "warning";
    default:
        return "information";
    }
}

int Priority(Word EventType)
{
    switch (EventType) {
    case EVENTLOG_ERROR_TYPE:
        return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
        return LOG_WARNING;
    default:
        return LOG_INFO;
    }
}

void WriteStdErr(const std::string& Source, Word EventType, const std::string& Text)
{
    // One write per event, so that lines of two threads do not interleave.
    std::string line = Source + " [" + TypeName(EventType) + "] " + Text + "\n";
    std::lock_guard<THoldOffMutex> guard(ConsoleLock);
    if (!ConsoleStatus.empty()) {
        std::fputs("\r\033[K", stdout);
        std::fflush(stdout);
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (!ConsoleStatus.empty()) {
        std::fputs(ConsoleStatus.c_str(), stdout);
        std::fflush(stdout);
    }
}

// sd_journal_send reports success when no journal runs at all (the event
// is then dropped), so the journal's socket is looked for first.
bool JournalReachable()
{
    struct stat st { };
    return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

TEventLogSink SetEventLogSink(TEventLogSink NewSink)
{
    std::lock_guard<THoldOffMutex> guard(SinkLock);
    TEventLogSink old = std::move(Sink());
    Sink() = std::move(NewSink);
    return old;
}

void SetEventLogConsole(bool Value) { ConsoleEcho = Value; }

void SetConsoleStatusLine(const std::string& Text)
{
    std::lock_guard<THoldOffMutex> guard(ConsoleLock);
    if (Text.empty() && ConsoleStatus.empty())
        return;
    ConsoleStatus = Text;
    std::fputs(("\r\033[K" + Text).c_str(), stdout);
    std::fflush(stdout);
}
bool GetEventLogConsole() { return ConsoleEcho; }

void TEventLogger::LogMessage(const String& Message, Word EventType, Word Category, Cardinal ID) const
{
    try {
        TEventLogSink sink;
        {
            std::lock_guard<THoldOffMutex> guard(SinkLock);
            sink = Sink();
        }
        if (sink) {
            sink(FName, EventType, Category, ID, Message);
            return;
        }
        const std::string source = StringToUTF8(FName);
        const std::string text = StringToUTF8(Message);
        // The text goes as an argument, never as the format: a "%" in a
        // message must not be read as a conversion.
        int rc = -1;
        if (JournalReachable())
            rc = sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", Priority(EventType), "SYSLOG_IDENTIFIER=%s",
                source.c_str(), "KVX_EVENT_ID=%u", static_cast<unsigned>(ID), "KVX_EVENT_CATEGORY=%u",
                static_cast<unsigned>(Category), nullptr);
        if (rc < 0 || ConsoleEcho)
            WriteStdErr(source, EventType, text);
    } catch (...) {
    }
}
