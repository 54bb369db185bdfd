// A peer for the service tests that accepts connections on the loopback
// address and never answers: it neither reads nor writes nor closes what it
// accepted until it is destroyed, as a stuck endpoint or server would.
#pragma once

#include "pallixlog/tests/LoopbackListen.h"

#include <atomic>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace servicetest {

// Accepts every connection on 127.0.0.1 and keeps it open, unread and
// unanswered, until it is destroyed.
class TSilentListener {
public:
    TSilentListener()
    {
        FSocket = peertest::ListenOnLoopback(Port);
        if (Port != 0)
            FThread = std::thread([this] { Serve(); });
    }
    ~TSilentListener()
    {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
        for (int Fd : FAccepted)
            ::close(Fd);
        if (FSocket >= 0)
            ::close(FSocket);
    }
    TSilentListener(const TSilentListener&) = delete;
    TSilentListener& operator=(const TSilentListener&) = delete;

    int Port = 0;
    std::atomic<int> Accepted{0};

private:
    void Serve()
    {
        while (!FStop) {
            pollfd Wait{FSocket, POLLIN, 0};
            if (::poll(&Wait, 1, 50) <= 0)
                continue;
            const int Fd = ::accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
            if (Fd >= 0) {
                FAccepted.push_back(Fd);
                ++Accepted;
            }
        }
    }

    int FSocket = -1;
    std::atomic<bool> FStop{false};
    std::vector<int> FAccepted;
    std::thread FThread;
};

} // namespace servicetest
