// Shared helpers of the logger tests: a debugger-output capture, a way out
// of "ending the process", and child-process checks for the one-way
// process state (panic mode, internal errors, module stops).
#pragma once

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
#include <unistd.h>
#include <vector>

namespace logtest {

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
