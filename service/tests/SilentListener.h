// A peer for the service tests that accepts connections on the loopback
// address and never answers: it neither reads nor writes nor closes what it
// accepted until it is destroyed, as a stuck endpoint or server would.
#pragma once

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
        FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t Length = sizeof Address;
        if (FSocket < 0 || ::bind(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
            ::listen(FSocket, 16) != 0 ||
            ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
            return;
        Port = ntohs(Address.sin_port);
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
