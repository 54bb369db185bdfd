// The scripted TDS responder (tests/peers/tds_peer.py) as a test fixture: it
// runs for one test on 127.0.0.1 at a free port, answers the requests the
// FreeTDS driver sends as the test's script says, and keeps a log of every
// request (one line each) for the test to assert on. Tests skip when no
// Python is installed.
#pragma once

#include "../../../pallixlog/tests/PythonPeer.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

class TTdsPeer {
public:
    // Starts the peer with a script (JSON, see the script's head); false
    // with the reason in Error when it did not start.
    bool Start(const std::string& scriptJson)
    {
        FPython = peertest::FindPython("socket");
        if (FPython.empty()) {
            Error = "python3 is not installed";
            return false;
        }
        peertest::WriteAll(FFolder.Path / "script.json", scriptJson);
        peertest::WriteAll(FFolder.Path / "log.txt", "");
        const auto script = peertest::SourcePath("platform/oledb/tests/peers/tds_peer.py");
        if (!FPeer.Start(FPython, script, {(FFolder.Path / "script.json").string(), (FFolder.Path / "log.txt").string()})) {
            Error = FPeer.Error;
            return false;
        }
        Port = FPeer.Port;
        // A peer that plays a named instance's browser listens on a
        // loopback address of its own, logged before its port.
        const std::vector<std::string> listen = Requests("LISTEN ");
        if (!listen.empty())
            Address = listen.front().substr(7);
        return true;
    }

    // The requests received so far, first one first.
    std::vector<std::string> Log() const
    {
        std::vector<std::string> lines;
        std::string all = peertest::ReadAll(FFolder.Path / "log.txt");
        std::size_t start = 0;
        for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(all.substr(start, nl - start));
        return lines;
    }

    // The logged requests that start with prefix.
    std::vector<std::string> Requests(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& l : Log())
            if (l.compare(0, prefix.size(), prefix) == 0)
                out.push_back(l);
        return out;
    }

    // The log as one text, for the message of a failed assertion.
    std::string Dump() const
    {
        std::string all;
        for (const std::string& l : Log())
            all += l + "\n";
        return all;
    }

    // Waits until a request starting with prefix has been logged; the
    // peer logs before it answers. The bound (about two minutes) only keeps
    // a request that never comes from hanging the test.
    bool WaitFor(const std::string& prefix) const
    {
        for (int i = 0; i < 12000; ++i) {
            if (!Requests(prefix).empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    int Port = 0;
    std::string Address = "127.0.0.1";
    std::string Error;

private:
    std::string FPython;
    peertest::TempFolder FFolder;
    peertest::Peer FPeer;
};

#define KVX_START_TDS_PEER(peer, script)          \
    TTdsPeer peer;                                \
    if (!peer.Start(script)) {                    \
        if (peer.Error == "python3 is not installed") \
            GTEST_SKIP() << peer.Error;           \
        FAIL() << "the TDS peer did not start: " << peer.Error; \
    }
