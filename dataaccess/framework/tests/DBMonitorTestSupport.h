// A real TCP listener on the loopback interface (ephemeral port) and a
// decoder of the DB monitor stream written from the byte layout alone, so
// that the tests check what goes over the wire without trusting the
// project's own reader. Every wait here is bounded and ends by itself.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dbmtest {

// Only a hang reaches it: a loaded machine under a sanitizer may hold a
// thread for many seconds, and no wait here is judged by its length; the
// bound makes a hang fail the test rather than hold it.
constexpr int kWaitMs = 120000;

class Listener {
public:
    // Binds 127.0.0.1 (or ::1) on an ephemeral port. A backlog of 0 lets
    // one connection queue; later ones are left unanswered.
    explicit Listener(int family = AF_INET, int backlog = 16) : FFamily(family)
    {
        FFd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (FFd < 0)
            return;
        int on = 1;
        setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (!Bind(0) || listen(FFd, backlog) != 0) {
            close(FFd);
            FFd = -1;
            return;
        }
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }
    ~Listener()
    {
        for (int fd : FAccepted)
            close(fd);
        if (FFd >= 0)
            close(FFd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool Ok() const { return FFd >= 0; }
    int Port() const { return FPort; }
    // Stops listening; the port then refuses connections.
    void Stop()
    {
        if (FFd >= 0)
            close(FFd);
        FFd = -1;
    }
    // Listens again on the same port.
    bool Restart()
    {
        FFd = socket(FFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        return Bind(FPort) && listen(FFd, 16) == 0;
    }
    // Whether a connection waits to be accepted, looking for up to ms.
    bool HasPending(int ms = 0) const
    {
        pollfd p{FFd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    // The next connection, or -1 after kWaitMs.
    int Accept(int ms = kWaitMs)
    {
        if (!HasPending(ms))
            return -1;
        int fd = accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            FAccepted.push_back(fd);
        return fd;
    }

private:
    int FFamily;
    int FFd = -1;
    int FPort = 0;
    std::vector<int> FAccepted;

    bool Bind(int port)
    {
        if (FFamily == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            return bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
};

// Receives into `out` until the peer closes (true) or ms pass (false).
inline bool ReadUntilClosed(int fd, std::string& out, int ms = kWaitMs)
{
    char buf[65536];
    for (int waited = 0; waited < ms;) {
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, 100);
        if (rc == 0) {
            waited += 100;
            continue;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return n == 0 || errno == ECONNRESET;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

// Receives into `out` until it holds at least `want` bytes or ms pass.
inline bool ReadAtLeast(int fd, std::string& out, std::size_t want, int ms = kWaitMs)
{
    char buf[65536];
    for (int waited = 0; out.size() < want && waited < ms;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 0) {
            waited += 100;
            continue;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out.size() >= want;
}

// One decoded message, with the bytes it took on the wire.
struct WireMessage {
    int32_t Type = 0;
    int32_t ProcessId = 0, EventType = 0;
    std::string Description, ExeName;
    int32_t EventID = 0;
    uint32_t Time = 0;
    int32_t ObjectID = 0, ObjectType = 0, ParentID = 0, ParentType = 0;
    std::string ObjectName, ObjectTypeName, ParentName, ParentTypeName, SQL;
    std::vector<std::array<std::string, 4>> Params;
    std::vector<std::string> CallStack;
    int32_t Failed = 0;
    std::string ErrorText;
    int32_t RowsAffected = 0;
    std::string Raw;
};

// Decodes whole messages from the front of `bytes`; `rest` says how many
// bytes are left over (an incomplete message). Unknown types stop it and
// set `bad`.
class WireDecoder {
public:
    explicit WireDecoder(const std::string& bytes) : FBytes(bytes) {}

    std::vector<WireMessage> Decode(std::size_t* rest = nullptr, bool* bad = nullptr)
    {
        std::vector<WireMessage> out;
        for (;;) {
            std::size_t start = FPos;
            WireMessage m;
            FShort = false;
            bool known = One(m);
            if (FShort || !known) {
                FPos = start;
                if (bad && !known && !FShort)
                    *bad = true;
                break;
            }
            m.Raw = FBytes.substr(start, FPos - start);
            out.push_back(std::move(m));
        }
        if (rest)
            *rest = FBytes.size() - FPos;
        return out;
    }

private:
    const std::string& FBytes;
    std::size_t FPos = 0;
    bool FShort = false;

    uint32_t U32()
    {
        if (FBytes.size() - FPos < 4) {
            FShort = true;
            FPos = FBytes.size();
            return 0;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(FBytes.data() + FPos);
        FPos += 4;
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    }
    int32_t I32() { return static_cast<int32_t>(U32()); }
    std::string Str()
    {
        int32_t n = I32();
        if (FShort || n < 0 || FBytes.size() - FPos < static_cast<std::size_t>(n)) {
            FShort = true;
            FPos = FBytes.size();
            return {};
        }
        std::string s = FBytes.substr(FPos, static_cast<std::size_t>(n));
        FPos += static_cast<std::size_t>(n);
        return s;
    }
    void ReadParams(WireMessage& m)
    {
        int32_t n = I32();
        for (int32_t i = 0; i < n && !FShort; ++i)
            m.Params.push_back({Str(), Str(), Str(), Str()});
    }
    bool One(WireMessage& m)
    {
        m.Type = I32();
        if (FShort)
            return true;
        if (m.Type == 6)
            return true;
        if (m.Type != 1 && m.Type != 2 && m.Type != 4 && m.Type != 5)
            return false;
        m.ProcessId = I32();
        m.EventType = I32();
        m.Description = Str();
        if (m.Type == 2)
            m.ExeName = Str();
        if (m.Type == 4) {
            m.EventID = I32();
            m.Time = U32();
            m.ObjectID = I32();
            m.ObjectName = Str();
            m.ObjectType = I32();
            m.ObjectTypeName = Str();
            m.ParentID = I32();
            m.ParentName = Str();
            m.ParentType = I32();
            m.ParentTypeName = Str();
            m.SQL = Str();
            ReadParams(m);
            int32_t n = I32();
            for (int32_t i = 0; i < n && !FShort; ++i)
                m.CallStack.push_back(Str());
        }
        if (m.Type == 5) {
            m.EventID = I32();
            m.Time = U32();
            m.Failed = I32();
            m.ErrorText = Str();
            ReadParams(m);
            m.RowsAffected = I32();
        }
        return true;
    }
};

// The message types of a decoded stream, in order: "2 6 6 4 ...".
inline std::string TypeSequence(const std::vector<WireMessage>& msgs)
{
    std::string s;
    for (const WireMessage& m : msgs) {
        if (!s.empty())
            s += ' ';
        s += std::to_string(m.Type);
    }
    return s;
}

} // namespace dbmtest
