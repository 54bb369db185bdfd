// Shared helpers of the logger tests: a debugger-output capture, a way out
// of "ending the process", the logger's phase flags and enabled switch kept
// across a test, and child-process checks for the one-way process state
// (panic mode, internal errors, module stops).
#pragma once

#include "pallixlog/EBase.h"
#include "pallixlog/ETypes.h"
#include "rtl/RtlTypes.h"
#include "rtl/Utf.h"
#include "windows/ProcessServices.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace logtest {

// What a tool run by the shell prints (nm, readelf, c++filt); its exit
// status, when asked, -1 where it did not exit by itself.
inline std::string ToolOutput(const std::string& command, int* status = nullptr)
{
    std::string out;
    if (status) *status = -1;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        const int wait = ::pclose(pipe);
        if (status && wait != -1 && WIFEXITED(wait)) *status = WEXITSTATUS(wait);
    }
    return out;
}

inline std::mutex& CaptureLock()
{
    static std::mutex lock;
    return lock;
}

inline std::vector<String>& Captured()
{
    static std::vector<String> lines;
    return lines;
}

inline void CaptureSink(const Char* text)
{
    std::lock_guard<std::mutex> lock(CaptureLock());
    Captured().push_back(text);
}

// Debugger output of the test's lifetime, in order.
class DebugCapture {
public:
    DebugCapture()
    {
        Captured().clear();
        SetDebugOutputSink(CaptureSink);
    }
    ~DebugCapture() { SetDebugOutputSink(nullptr); }
    std::vector<String> Lines() const
    {
        std::lock_guard<std::mutex> lock(CaptureLock());
        return Captured();
    }
};

// In a child process: every debugger line goes to standard error, where
// the death-test matcher reads it.
inline void StderrSink(const Char* text)
{
    std::string line = StringToUTF8(text) + "\n";
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
}

// Thrown by TerminateProcess while a TerminateCatcher is alive.
struct TTerminated {
    Cardinal Code;
};

inline void ThrowTerminated(Cardinal code) { throw TTerminated{code}; }

class TerminateCatcher {
public:
    TerminateCatcher() : previous_(SetTerminateHandler(ThrowTerminated)) {}
    ~TerminateCatcher() { SetTerminateHandler(previous_); }

private:
    TTerminateHandler previous_;
};

// The logger's phase flags as a test found them, put back when it ends. A
// module's stop or a leak report moves them for the rest of the process (in
// a program they only go forward), and while they say "shutting down" or
// "finalising" the shared lists of every later test would stay nil.
class PhaseFlagsKept {
public:
    PhaseFlagsKept() = default;
    PhaseFlagsKept(const PhaseFlagsKept&) = delete;
    PhaseFlagsKept& operator=(const PhaseFlagsKept&) = delete;
    ~PhaseFlagsKept()
    {
        // Initialising and finalising are never both set.
        if (finalising_) {
            SetLoggerFinalising();
        } else {
            SetLoggerInitialising();
            if (!initialising_) ClearLoggerInitialising();
        }
        if (shuttingDown_)
            SetLoggerShuttingDown();
        else
            ClearLoggerShuttingDown();
    }

private:
    const bool initialising_ = IsLoggerInitialising();
    const bool finalising_ = IsLoggerFinalising();
    const bool shuttingDown_ = IsLoggerShuttingDown();
};

// The logger's enabled switch as a test found it, put back when it ends.
// Before activation IsLoggerEnabled answers false whatever the switch says;
// then only a child process that activates the logger reads the switch, and
// it is put back on, as every process starts with it.
class EnabledSwitchKept {
public:
    EnabledSwitchKept() = default;
    EnabledSwitchKept(const EnabledSwitchKept&) = delete;
    EnabledSwitchKept& operator=(const EnabledSwitchKept&) = delete;
    ~EnabledSwitchKept() { SetLoggerEnabled(was_); }

private:
    const bool was_ = !IsLoggerActivated() || IsLoggerEnabled();
};

// What two independent XML readers (xmllint and Python's expat) say of a
// file; empty when both take it as well-formed. A missing reader is a
// message too, so that a report never passes unchecked.
inline std::string XmlCheckFile(const std::string& path)
{
    const std::string log = path + ".check";
    const std::string commands[] = {
        "xmllint --noout '" + path + "'",
        "python3 -c 'import sys, xml.parsers.expat as x; x.ParserCreate().ParseFile(open(sys.argv[1], \"rb\"))' '" +
            path + "'",
    };
    std::string messages;
    for (const std::string& command : commands) {
        const int rc = std::system((command + " >'" + log + "' 2>&1").c_str());
        std::ifstream in(log);
        const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (rc != 0) messages += command + " failed (" + std::to_string(rc) + "):\n" + said + "\n";
    }
    std::remove(log.c_str());
    return messages;
}

} // namespace logtest
